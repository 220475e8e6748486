// The Home host user's side of one invitation: what the host shows while
// it is open (its pairing code, then the comparison code once a device has
// begun pairing under it) and how it ended. The window's "Add device" and
// the test Home host follow an invitation through these calls, and the
// window's Cancel ends it. They only read the pairing host's state under
// its lock and wait on its change notifier; the pairing code and the
// secret are never logged.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <optional>
#include <string>

#include "mesh_vpn/pairing/host/pairing_host.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::pairing::host {

// An invitation as its host's user follows it.
struct InvitationProgress {
    // The comparison code, once a device has begun pairing under it.
    std::optional<std::string> comparison;
    // Once it has ended: the host's status it ended with (paired, rejected,
    // expired or failed); expired when a newer invitation replaced it or
    // its deadline has passed.
    std::optional<PairingStatus> ended;
    friend bool operator==(const InvitationProgress&, const InvitationProgress&) = default;
};

// An invitation the host's user opened: its code and its identifier.
struct OpenedInvitation {
    std::string code;
    PairingId invitation_id{};
};

// `open_pairing_invitation` with the identifier the code carries.
std::expected<OpenedInvitation, ServiceError> open_user_invitation(PairingHost& host, std::string_view host_identity,
                                                                   Duration lifetime = kPairingInvitationLifetime);

// The invitation's progress now.
InvitationProgress invitation_progress(PairingHost& host, const PairingId& invitation_id);

// The invitation's progress once it differs from `seen` (at once when it
// already does), or none when `stop` fires first. Woken by every change of
// the host's state (registered before each look) and by the invitation's
// deadline, so a change within milliseconds is still seen.
platform::runtime::Task<std::optional<InvitationProgress>> next_invitation_progress(
    std::shared_ptr<PairingHost> host, PairingId invitation_id, InvitationProgress seen,
    platform::runtime::CancellationToken stop);

// The comparison code of the device that began pairing under the
// invitation, or none once the invitation has ended without one (or `stop`
// fired).
platform::runtime::Task<std::optional<std::string>> wait_for_pairing_comparison(
    std::shared_ptr<PairingHost> host, PairingId invitation_id, platform::runtime::CancellationToken stop);

// The host's user ends the invitation: unless the enrollment has taken its
// pairing already, the invitation and any pairing under it are cleared and
// the device is told it was rejected. False when the invitation is no
// longer open or is enrolling.
bool cancel_user_invitation(PairingHost& host, const PairingId& invitation_id);

}  // namespace korvane::mesh_vpn::pairing::host
