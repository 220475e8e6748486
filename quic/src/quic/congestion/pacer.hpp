// The token-bucket pacer of one QUIC path.
//
// The engine feeds it the controller's rate description, asks it before
// each datagram whether the datagram may leave now or at which instant, and
// charges every sent packet against it. With an explicit rate (BBRv3) the
// bucket fills at that rate and bursts are a few milliseconds of it; without
// one it fills at the window per RTT times 5/4 (2 in slow start). A sender
// that was refused keeps what accrued during its wait as credit. All
// arithmetic is integer and nothing allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "quic/congestion/units.hpp"

namespace korvane::quic::congestion {

struct FixedRate {
    std::uint64_t bytes_per_second = 1;  // at least 1
    friend bool operator==(const FixedRate&, const FixedRate&) = default;
};

struct WindowOverRtt {
    Duration rtt{};
    std::uint64_t window = 0;
    bool slow_start = false;
    friend bool operator==(const WindowOverRtt&, const WindowOverRtt&) = default;
};

using PacingTarget = std::variant<FixedRate, WindowOverRtt>;

// Bucket size of a description at an MTU.
std::uint64_t pacing_capacity(const PacingTarget& target, std::uint16_t mtu) noexcept;
// Bytes a description accrues over `elapsed`, rounded down, saturating.
std::uint64_t pacing_accrual(const PacingTarget& target, Duration elapsed) noexcept;
// Time a description needs to accrue `deficit` bytes, rounded up; none when
// it cannot be represented.
std::optional<Duration> pacing_release_time(const PacingTarget& target, std::uint64_t deficit) noexcept;

class Pacer {
public:
    // A new path: WindowOverRtt at the initial RTT and window, bucket full.
    Pacer(Instant now, Duration initial_rtt, std::uint64_t initial_window, std::uint16_t mtu,
          std::optional<std::uint64_t> max_burst) noexcept;

    // Adopts a new description, window and MTU.
    void pacing_rate_update(Instant now, std::uint64_t window, std::uint16_t mtu, const PacingTarget& target) noexcept;

    // None: send now. Otherwise the instant to try again. `window_headroom`
    // is the window minus bytes in flight and bytes already assembled.
    std::optional<Instant> pacing_delay(Duration rtt, std::uint64_t bytes, std::uint16_t mtu, std::uint64_t window,
                                        std::uint64_t window_headroom, Instant now) noexcept;

    // Accrues tokens up to `now`.
    void refill_pacing_tokens(Instant now) noexcept;

    // Charges one sent packet.
    void charge_sent_packet(std::uint64_t bytes) noexcept;

    void set_admission_active(bool active) noexcept { admission_active_ = active; }

    std::uint64_t tokens() const noexcept { return tokens_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t burst_bytes() const noexcept { return burst_bytes_; }
    std::uint64_t window() const noexcept { return window_; }
    std::uint16_t mtu() const noexcept { return mtu_; }
    const PacingTarget& rate() const noexcept { return rate_; }
    Instant last_refill() const noexcept { return last_refill_; }
    Instant clock() const noexcept { return clock_; }
    OptionalInstant credit_until() const noexcept { return credit_until_; }
    OptionalInstant saved_since() const noexcept { return saved_since_; }
    std::uint64_t saved_tokens() const noexcept { return saved_tokens_; }
    bool admission_active() const noexcept { return admission_active_; }
    bool sent_since_refill() const noexcept { return sent_since_refill_; }

private:
    void advance_clock(Instant now) noexcept;
    void add_capped(std::uint64_t accrued) noexcept;
    void close_out_wait(const PacingTarget& next) noexcept;
    void start_wait() noexcept;
    std::optional<Instant> rate_delay(const FixedRate& rate, std::uint64_t bytes, std::uint16_t mtu,
                                      std::uint64_t window_headroom) noexcept;
    std::optional<Instant> window_delay(const WindowOverRtt& rate, std::uint64_t bytes, std::uint16_t mtu,
                                        std::uint64_t window_headroom) noexcept;

    std::optional<std::uint64_t> max_burst_;
    Instant last_refill_;
    Instant clock_;
    PacingTarget rate_;
    OptionalInstant credit_until_;
    OptionalInstant burst_start_;
    PacingTarget saved_rate_;
    std::uint64_t saved_tokens_ = 0;
    OptionalInstant saved_since_;
    std::uint64_t capacity_ = 0;
    std::uint64_t window_ = 0;
    std::uint64_t tokens_ = 0;
    std::uint64_t burst_bytes_ = 0;
    std::uint16_t mtu_ = 0;
    bool admission_active_ = false;
    bool sent_since_refill_ = false;
};

}  // namespace korvane::quic::congestion
