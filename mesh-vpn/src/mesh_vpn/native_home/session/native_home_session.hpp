// One attempt of a Linux Home client to be connected to its Home through
// the Korvane VPN service (`run_native_home_session`): the helper session
// is opened and asked to Prepare, the relay side is started and the Home
// admission obtained (`start_mesh_service`), the current network is
// inspected, and then either the helper activates the Home network policy
// and the VPN service runs over the handed-over TUN device until it ends or
// the helper ends the Home connection, or, when a Home route overlaps the
// current network in Home-only mode, the helper is released at once and the
// VPN service runs without a packet device until the network changes. Once
// the helper has prepared, its Home state is released before the session
// ends, whatever the path.
//
// Started, one session at a time, by the headless readmission loop and by
// the window controller's run; both read the established mark afterwards
// (`take_session_elapsed`) to tell a session that ran from one that never
// did. Events: target `mesh_vpn::native_home::session`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/helper_client/helper_session.hpp"
#include "mesh_vpn/home_helper/records/helper_socket.hpp"
#include "mesh_vpn/native_home/linux/resolver/resolvectl.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/home/home_admission_request.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::native_home::session {

using errors::ServiceError;

inline constexpr std::string_view kSessionLogTarget = "mesh_vpn::native_home::session";

inline constexpr std::string_view kRequiresHomeClientText = "Native Home requires a Home client profile";
inline constexpr std::string_view kTunnelNotHandedOverText =
    "The Korvane VPN service did not hand over the Home tunnel";
inline constexpr std::string_view kNoHomeAdmissionText = "Native Home preparation did not return Home admission";
inline constexpr std::string_view kCancelledDuringSetupText = "Home connection cancelled during OS setup";

// How long a stop waits for the answer to an Activate the service already
// works on. An answer within it is released as usual; past it the helper
// connection is dropped, and the service undoes the activation of a caller
// that went away, so the stop never waits out the reply's full 90 s.
inline constexpr std::chrono::seconds kStopActivateAnswerLimit{10};

inline constexpr std::string_view kContactingHelperText = "Contacting the Korvane VPN service";
inline constexpr std::string_view kApplyingPolicyText = "Applying Home network policy";

inline constexpr std::string_view kInspectionSkippedText =
    "Home environment could not be inspected before activation; the VPN service validates it";
inline constexpr std::string_view kPacketServiceStoppedText =
    "Home packet service stopped after the network policy ended";
inline constexpr std::string_view kRunningWithoutRoutesText =
    "Home network overlaps the current network; running without Home routes";
inline constexpr std::string_view kMeshOnlyStoppedText = "Home mesh-only service stopped after the network changed";
inline constexpr std::string_view kCleanupUnconfirmedText = "Korvane VPN service did not confirm Home cleanup";

// When a session first ran (over the TUN device or without Home routes).
// The session sets it, keeping a value already there; the loop that
// started the session takes it once the session has ended.
struct EstablishedMark {
    std::mutex lock;
    std::optional<platform::runtime::Instant> established;
};

// Sets the mark to `now` unless it is set already.
void mark_session_established(EstablishedMark& mark, platform::runtime::Instant now);

// Takes the mark, leaving it empty: the time from the mark to `now`, or none
// when no session set it.
std::optional<platform::runtime::Duration> take_session_elapsed(EstablishedMark& mark, platform::runtime::Instant now);

// Attaches Home sharing to the started service (its sharing link in the
// context); its error ends the session after the engine was stopped and the
// helper released.
using AttachHomeSharing = std::function<std::expected<void, ServiceError>(service::attached::AttachedServiceContext&)>;

struct NativeHomeSessionRequest {
    // A copy for this session: `mode` client with a `home_client` profile.
    config::AppConfig config;
    // The Korvane VPN service's socket (kHelperSocketPath, owned by root).
    home_helper::records::HelperEndpoint helper = home_helper::records::HelperEndpoint::system();
    // From the seed relay list (`load_seed_relays`).
    std::vector<std::string> seed_relays;
    // The service's: cancelling it stops the session's service.
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    // Present when Home sharing is to be attached to this session: the
    // admission request's sharing state and what attaches the link.
    std::optional<service::home::HomeSharingState> sharing;
    AttachHomeSharing attach_sharing;
    // Shared with the caller; none: the session marks nothing.
    std::shared_ptr<EstablishedMark> established;
    // The program that lists the DNS servers and the clock of its deadline.
    linux::resolver::ResolverTool resolver;
    // Deadlines of the helper connection and the admission; the system
    // clock when none.
    std::shared_ptr<platform::runtime::Clock> clock;
};

// Success when the session's service ended after it was told to stop,
// else the error that ended the session.
platform::runtime::Task<std::expected<void, ServiceError>> run_native_home_session(NativeHomeSessionRequest request);

// Release through `release_helper_session`; a failure is logged as a
// warning ("Korvane VPN service did not confirm Home cleanup") and not
// reported further.
platform::runtime::Task<void> confirm_native_home_cleanup(helper_client::HelperSession session);

}  // namespace korvane::mesh_vpn::native_home::session
