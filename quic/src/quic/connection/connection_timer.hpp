// The deadlines of one connection: one slot per timer kind. The driver asks
// for the earliest and reports when it passed; the connection handles the
// expired kinds in index order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quic/timing/duration.hpp"

namespace korvane::quic {

enum class ConnectionTimer : std::uint8_t {
    LossDetection = 0,
    Idle = 1,
    Close = 2,
    KeyDiscard = 3,
    PathValidation = 4,
    KeepAlive = 5,
    Pacing = 6,
    PushNewCid = 7,
    MaxAckDelay = 8,
};

inline constexpr std::size_t kConnectionTimerCount = 9;

std::string_view timer_name(ConnectionTimer timer);

class TimerTable {
public:
    void set(ConnectionTimer timer, Instant deadline) { slots_[index(timer)] = deadline; }
    void stop(ConnectionTimer timer) { slots_[index(timer)].reset(); }
    void stop_all() { slots_.fill(std::nullopt); }
    std::optional<Instant> get(ConnectionTimer timer) const { return slots_[index(timer)]; }
    bool is_expired(ConnectionTimer timer, Instant now) const {
        const auto& slot = slots_[index(timer)];
        return slot && *slot <= now;
    }
    // The earliest deadline; ties go to the lower index.
    std::optional<Instant> next_timeout() const;

private:
    static std::size_t index(ConnectionTimer timer) { return static_cast<std::size_t>(timer); }
    std::array<std::optional<Instant>, kConnectionTimerCount> slots_{};
};

}  // namespace korvane::quic
