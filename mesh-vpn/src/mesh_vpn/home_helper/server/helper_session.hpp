// One admitted caller of the Korvane VPN service, from its first record to
// its end. The session reads one request at a time and answers each with one
// reply before it reads the next; it holds at most one Home connection,
// which moves from Idle through Prepared (the computer's one Home connection
// claimed, the preflight done) to Active (the tunnel handed over, the monitor
// running). Whatever ends the session (the caller closing, a bad record, the
// rate limit, a deadline, the service stopping) undoes its Home connection
// first. Deadlines and the rate window run on the service's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/home_helper/server/service_state.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_helper::server {

// A caller's first record must come within this time of its admission, and
// every later one within kRecordGap of the one before while no Home
// connection is prepared or active.
inline constexpr std::chrono::seconds kFirstRecordWait{10};
inline constexpr std::chrono::seconds kRecordGap{30};
// A prepared Home connection must be activated within this time.
inline constexpr std::chrono::seconds kActivationWindow{300};
// Preflight, activation and relay additions each end after this time.
inline constexpr std::chrono::seconds kNetworkOperationLimit{60};
// At most kMaxRecordsPerWindow records within one window of kRateWindow.
inline constexpr std::chrono::seconds kRateWindow{1};
inline constexpr std::uint32_t kMaxRecordsPerWindow = 16;

inline constexpr std::string_view kExpiredText = "The prepared Home connection was not activated in time";
inline constexpr std::string_view kRateLimitedText = "Too many requests to the Korvane VPN service";
inline constexpr std::string_view kRelayLimitText = "The Home relay exclusion limit was reached";
inline constexpr std::string_view kOperationTimedOutText = "The Home network operation timed out";
inline constexpr std::string_view kMonitoringStoppedText = "Home network monitoring stopped";
// Followed by the description of the monitor task's failure.
inline constexpr std::string_view kMonitorFailedText = "Home network monitor failed: ";

// Serves the caller on `socket` until the session ends; then the Home
// connection is undone, the slot given back and the socket closed. Nothing
// is returned: failures are logged and answered on the socket.
platform::runtime::Task<void> serve_session(records::HelperSocket socket, std::shared_ptr<ServiceSharedState> shared,
                                            SessionSlot slot, platform::runtime::CancellationToken cancellation);

// What woke a session, in the order it looks: the service stopping, the
// monitor of its active Home connection ending, its deadline, a record.
struct SessionEvent {
    struct Cancelled {};
    struct MonitorEnded {
        errors::ServiceError error;
    };
    struct DeadlineReached {};
    struct Record {
        std::size_t length = 0;
    };
    struct EndOfStream {};
    struct ReceiveFailed {
        errors::ServiceError error;
    };
    using Kind = std::variant<Cancelled, MonitorEnded, DeadlineReached, Record, EndOfStream, ReceiveFailed>;
    Kind kind;
};

}  // namespace korvane::mesh_vpn::home_helper::server
