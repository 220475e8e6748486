// When a Home client starts a new native Home session after one ended: the
// class of the ended session, the errors a new admission can cure and the
// growing wait between sessions. The window's VPN run and the headless
// service both loop over native Home sessions with one `ReadmissionPolicy`
// each, log `log_readmission` and show `kRestoringHomeText` before each wait.
//
// The waits run 1, 2, 4, 8, 16, 30, 30, ... seconds. A session that ran for
// 60 whole seconds or more starts the series again at 1 s. A session that
// never started its VPN service ends the loop with its error, unless an
// earlier readmission has armed the policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"

namespace korvane::mesh_vpn::native_home::readmission {

inline constexpr std::string_view kReadmissionLogTarget = "mesh_vpn::native_home::readmission";
inline constexpr std::string_view kReadmittingMessage = "Home session ended; readmitting";
inline constexpr std::string_view kRestoringHomeText =
    "Restoring your Home connection. Home traffic stays paused until the host accepts this device again.";

// The time a session ran, from its recorded start to its end (the monotonic
// clock's resolution).
using SessionElapsed = std::chrono::steady_clock::duration;
using ReadmissionDelay = std::chrono::steady_clock::duration;

inline constexpr std::chrono::seconds kFirstReadmissionDelay{1};
inline constexpr std::chrono::seconds kLongestReadmissionDelay{30};
// A session that ran this long (in whole seconds) resets the wait.
inline constexpr std::chrono::seconds kLongSessionRun{60};

// The class of an ended session; the values are the numbers the log and the
// tests use.
enum class ReadmissionBackoffClass : std::uint8_t {
    ShortRun = 0,      // started, ran under 60 whole seconds
    LongRun = 1,       // started, ran 60 whole seconds or more
    NeverStarted = 2,  // no start was recorded
};

// 2 without a recorded start, 1 when the whole seconds of `elapsed` reach
// 60, 0 otherwise (a negative elapsed time counts as a short run).
ReadmissionBackoffClass readmission_backoff_class(std::optional<SessionElapsed> elapsed);

// Whether a new admission can cure the error that ended a session:
// RelayReadinessTimeout, ConnectionTimeout, HomeUnavailable,
// HomeReadmissionRequired, HomeNetworkPolicyEnded, and HomeRejected for
// StalePolicy, StaleSession or ReconnectRequired.
bool is_readmittable(const errors::ServiceError& error);

// The readmission state of one loop over sessions: the next wait and
// whether a readmission has happened. A plain value; the loop owns it.
class ReadmissionPolicy {
public:
    // Decides after a session ended with `error` (not after a success, and
    // not when the loop was stopped): the wait before the next session, or
    // none when the loop ends with `error`. A long run first resets the wait
    // to 1 s; a session that never started is readmitted only once armed.
    // A readmission arms the policy and doubles the stored wait, up to 30 s.
    std::optional<ReadmissionDelay> next_delay(const errors::ServiceError& error,
                                               ReadmissionBackoffClass session_class);

    // The wait the next readmission would use.
    ReadmissionDelay pending_delay() const { return delay_; }
    // True once a readmission has happened; never cleared.
    bool armed() const { return armed_; }

private:
    ReadmissionDelay delay_ = kFirstReadmissionDelay;
    bool armed_ = false;
};

// The warning before a readmission wait: "Home session ended; readmitting"
// with the error's text and the wait in whole milliseconds (`delay_ms`).
void log_readmission(const errors::ServiceError& error, ReadmissionDelay delay);

}  // namespace korvane::mesh_vpn::native_home::readmission
