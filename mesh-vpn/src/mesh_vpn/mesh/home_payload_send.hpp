// Home payloads a Home host sends a Home client over the relay network (its
// admission answer, its Home directory frames) leave only while the
// client's Home authorization is current: `send_home_payload` tries the
// established peer session first and, when the peer session hands the
// payload back (its paced send failed), the relay client's owned send with
// that same payload. Each attempt runs under `run_authorized_send`, with a
// send deadline of its own (the authorization's deadline, the endpoint's
// session expiry, now + 30 s, whichever is earliest).
// `send_guarded_home_payload` holds a flow permit of the authorization for
// the whole send, so retiring the authorization waits for it to end.
// `engine_home_peer_route` is the route over a running mesh engine.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/task.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::mesh {

using errors::ServiceError;

// A payload the peer session gave back unchanged, with what the owned send
// needs of the peer (the relay client's own data, opaque here).
struct HandedBackPayload {
    std::vector<std::uint8_t> payload;
    std::shared_ptr<const void> peer_data;
};

// How a send over the peer session ended: sent, failed, or handed back.
using PeerSessionSendOutcome = std::variant<std::expected<void, ServiceError>, HandedBackPayload>;

// The Home peer's relay link as the payload sends use it: the relay
// client's two sends to that peer.
class HomePeerRoute {
public:
    virtual ~HomePeerRoute() = default;
    // Over the established peer session; hands the payload back when the
    // paced session send itself fails.
    virtual platform::runtime::Task<PeerSessionSendOutcome> send_over_peer_session(
        std::vector<std::uint8_t> payload) const = 0;
    // The relay client's owned send of a handed-back payload.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_owned_payload(
        HandedBackPayload payload) const = 0;
};

// Sends `payload` to `peer` while `authorization` is current. Errors: the
// authorization's check error, `HomeReadmissionRequired` when it is
// cancelled or a send deadline passes, or the send's own error.
platform::runtime::Task<std::expected<void, ServiceError>> send_home_payload(
    const admission::home_authorization::HomeAuthorization& authorization, const HomePeerRoute& peer,
    std::vector<std::uint8_t> payload);

// `send_home_payload` under a flow permit of `authorization`, taken first
// (its error ends the send before anything leaves) and let go once the send
// ended.
platform::runtime::Task<std::expected<void, ServiceError>> send_guarded_home_payload(
    const admission::home_authorization::HomeAuthorization& authorization, const HomePeerRoute& peer,
    std::vector<std::uint8_t> payload);

struct MeshEngine;

// The peer's route over `engine`: its peer-session send (what it could not
// write comes back) and its owned send.
std::shared_ptr<const HomePeerRoute> engine_home_peer_route(std::shared_ptr<MeshEngine> engine,
                                                            relay::crypto::PublicKeyBytes peer);

}  // namespace korvane::mesh_vpn::mesh
