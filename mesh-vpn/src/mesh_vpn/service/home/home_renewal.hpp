// A Home client's side of renewing its admission: the identifier of one
// admission attempt (`new_home_attempt_id`), the Renew request built from
// the current authorization (`begin_home_renewal`, which marks the attempt
// as the renewal in flight), and the host's acceptance of it: only the
// acceptance of the renewal in flight counts, and only when nothing of the
// admission changed; it then extends the authorization on the session the
// acceptance came over. Two small utilities the Home code shares sit here
// too. All are synchronous and hold no lock beyond the authorization's own.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_values.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}
namespace korvane::mesh_vpn::telemetry {
class StatusHub;
}

namespace korvane::mesh_vpn::service::home {

using mesh_vpn::admission::home_authorization::HomeAuthorization;
using mesh_vpn::admission::home_authorization::PeerSessionBinding;

inline constexpr std::string_view kRenewalChangedAdmissionText = "Home renewal acknowledgement changed admission";

// Where attempt identifiers come from: the getrandom system call; tests
// put a scripted source in its place.
using RandomRead = ssize_t (*)(void* buffer, std::size_t length, unsigned flags);
RandomRead system_random_read();

// 16 bytes from `read`, repeating an interrupted read and continuing after
// a short one. `State` with the source's error text when it fails (or
// "random source returned no bytes" when it returns none), `Protocol`
// "HomeAttemptId is zero" for an all-zero draw.
std::expected<mesh_vpn::home::HomeAttemptId, ServiceError> new_home_attempt_id(RandomRead read = system_random_read());

// A Home client's authorization with the acceptance it was created from:
// the admission a renewal must leave unchanged.
struct HomeClientAuthorization {
    HomeAuthorization authorization;
    std::shared_ptr<const vpn_messages::HomeAcceptance> admitted;
};

// The encoded Renew request (a VPN control message) for the client's
// current authorization, after storing its fresh attempt identifier as the
// renewal in flight (a later call replaces it). A client admitted with the
// Home access password offers it again: the host checks every renewal of
// a password client against the proof it keeps (without a new Argon2
// check), and refuses one that offers none. Errors: the random source's,
// the authorization's when it is no longer current, or the encoder's.
std::expected<vpn_messages::Bytes, ServiceError> begin_home_renewal(
    const HomeClientAuthorization& client, std::uint64_t directory_revision, bool sharing_hidden,
    const std::optional<config::SecretText>& access_password = std::nullopt, RandomRead read = system_random_read());

// True when `acceptance` answers the renewal in flight and names the same
// admission (session, tunnel addresses, policy generation, mode, DNS mode,
// routes, home networks, virtual DNS endpoints); the authorization then
// takes `endpoint` and a deadline 60 s from now. False, changing nothing,
// for another attempt or none in flight. `Security` "Home renewal
// acknowledgement changed admission" for a changed admission (the deadline
// stays), or the refresh's error.
std::expected<bool, ServiceError> check_home_renewal_acknowledgement(const HomeClientAuthorization& client,
                                                                     const vpn_messages::HomeAcceptance& acceptance,
                                                                     const PeerSessionBinding& endpoint);

// The acceptance as it arrives in the service loop over `endpoint` from
// `host`: the live-endpoint check, the check above, the host's pending
// admission attempt settled, the authorization bound to the live endpoint
// and the acceptance's DNS observation stored at the status hub. Returns
// the bound authorization (which the caller keeps: its endpoint lives as
// long as these handles), none when the acceptance is not for the renewal
// in flight, or the first error (steps already done stay done).
struct BoundHomeRenewal {
    // What the bound endpoint reaches the relay client through.
    std::shared_ptr<const home_runtime::HomeSecureSessionContext> context;
    home_runtime::HomeEndpointHandles handles;
};
std::expected<std::optional<BoundHomeRenewal>, ServiceError> apply_home_renewal_acknowledgement(
    const mesh::MeshEngine& engine, std::string_view host, const HomeEndpointRecordBytes& endpoint,
    const HomeClientAuthorization& client, const vpn_messages::HomeAcceptance& acceptance,
    telemetry::StatusHub& status_hub);

// Whole milliseconds from `since` to now (0 for an instant in the future,
// the largest value when it does not fit).
std::uint64_t elapsed_millis_since(const platform::runtime::Clock& clock, platform::runtime::Instant since);

// `State` with a copy of the text.
ServiceError service_error_from_text(std::string_view text);

}  // namespace korvane::mesh_vpn::service::home
