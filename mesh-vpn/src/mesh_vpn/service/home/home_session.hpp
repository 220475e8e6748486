// The Home host's session task and the packet device's Home operations.
//
// `run_home_session` carries out on the packet device the retirements that
// Home admission queues: an entry whose client fell silent is evicted by
// admission maintenance and waits in the retirement queue until the device
// has retired it (on the user-space gateway: its Home forwarder removed and
// stopped, its authorization retired); only then does it leave the queue.
// A retirement that fails ends the task with its error and leaves the
// remaining entries queued for the service's stop.
//
// `await_home_policy_change` is a Home client's wait for the relays to
// revoke the device's access to its Home.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <string_view>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::service::home {

inline constexpr std::string_view kHomeAdmissionUnsupportedText = "Packet device does not support Home admission";
inline constexpr std::string_view kHomeRetirementUnsupportedText = "Packet device does not support Home retirement";
inline constexpr std::string_view kHomeAccessRevokedText = "Korvane no longer allows this device on this home";
inline constexpr std::string_view kHomeAccessUpdatesStoppedText = "Korvane access updates stopped";

// The Home operations of the service's packet device. The defaults (the
// TUN device, no packet device) fail at once with State "Packet device
// does not support Home admission" / "... Home retirement"; the user-space
// gateway overrides both.
class HomeAdmissionDevice {
public:
    virtual ~HomeAdmissionDevice() = default;
    // Prepares the client's forwarding for an admission entry.
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> prepare_home_admission(
        mesh_vpn::admission::AdmissionEntryPtr entry);
    // Retires what the device keeps for an admission entry.
    virtual platform::runtime::Task<std::expected<void, errors::ServiceError>> retire_home_admission(
        mesh_vpn::admission::AdmissionEntryPtr entry);
};

// Until `cancellation` fires (success): waits for admission maintenance to
// be due, runs it, and retires each queued entry on `device` in turn,
// taking it out of the queue once retired. The cancellation is looked at
// before each wait, so a change that coincides with it runs no pass.
platform::runtime::Task<std::expected<void, errors::ServiceError>> run_home_session(
    std::shared_ptr<HomeAdmissionDevice> device, mesh_vpn::admission::AdmissionContextPtr context,
    platform::runtime::CancellationToken cancellation);

// Completes once the Home access watch holds true (at once when it already
// does) with `HomeRejected` AccessDenied and "Korvane no longer allows this
// device on this home", or with State "Korvane access updates stopped" once
// its sender is gone. Never succeeds.
platform::runtime::Task<errors::ServiceError> await_home_policy_change(
    platform::runtime::watch::Receiver<bool> access_revoked);

}  // namespace korvane::mesh_vpn::service::home
