// The pairing host's activity lines: one line for every pairing frame that
// arrives, is dropped, answered or refused, and for every answer that could
// not be sent, written under a budget of 32 lines per 60-second window so
// that a burst of frames from the relay network cannot flood the log. What
// a window holds back is counted and reported once, by the first line after
// the window has ended (no timer writes it).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::pairing::activity_log {

using errors::ServiceError;
using platform::runtime::Instant;

inline constexpr std::string_view kPairingActivityLogTarget = "mesh_vpn::pairing::host::activity";
inline constexpr std::uint32_t kPairingActivityLinesPerWindow = 32;
inline constexpr std::chrono::seconds kPairingActivityWindow{60};

// The current window of the budget.
struct PairingActivityWindow {
    Instant window_start{};
    std::uint32_t count = 0;
    // Saturates at the largest u32.
    std::uint32_t suppressed = 0;
};

struct PairingActivityAdmission {
    bool allowed = false;
    // Lines held back in the window that just ended, to be reported before
    // this line (set only when the window ended with some held back).
    std::optional<std::uint32_t> ended_window_suppressed;
};

// Counts one line against the window at `now`; a window ends after 60
// whole seconds (a clock that reads earlier than the start counts as 0).
PairingActivityAdmission admit_pairing_activity_line(PairingActivityWindow& window, Instant now);

// One activity line and its payload.
struct PairingActivityLine {
    struct Arrived {};
    struct Dropped {
        std::string reason;
    };
    struct Answered {
        std::string request;
        std::string answer;
    };
    struct Refused {
        ServiceError error;
    };
    struct AnswerNotSent {
        ServiceError error;
    };
    std::variant<Arrived, Dropped, Answered, Refused, AnswerNotSent> value;
};

// The window record under its own lock, on the host's clock. Writing never
// fails and emits after the lock is released.
class PairingActivityLog {
public:
    explicit PairingActivityLog(std::shared_ptr<platform::runtime::Clock> clock);

    // `sender` is the device's identity text, written shortened.
    void write(std::string_view sender, const PairingActivityLine& line);

private:
    std::shared_ptr<platform::runtime::Clock> clock_;
    std::mutex mutex_;
    PairingActivityWindow window_;
};

}  // namespace korvane::mesh_vpn::pairing::activity_log
