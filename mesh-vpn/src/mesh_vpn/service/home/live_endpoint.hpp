// The check that a Home payload may go to, or be trusted from, a peer: the
// peer session a message arrived over (the endpoint record the relay client
// carries with it) must still be the engine's live authenticated session
// with that peer. The host's admission answer, the client's admission
// request, the probe of a Home host and the pairing host ask it before they
// answer or send.
//
// A resolved endpoint is a `home_runtime::HomeEndpointRecord` over the
// engine's relay client, so later checks of it (and authorizations bound to
// it) go through the same record. Nothing here waits or sends.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <string_view>

#include "corvat/events/prepared_peer_session.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::service::home {

using errors::ServiceError;
// The authenticated endpoint record of a received message.
using HomeEndpointRecordBytes = corvat::events::PreparedPeerSession;

// The live endpoint of a peer: its record and the engine's relay client as
// the record reaches it (which the record refers to only weakly).
struct LiveHomeEndpoint {
    std::shared_ptr<const home_runtime::HomeSecureSessionContext> context;
    std::shared_ptr<const home_runtime::HomeEndpointRecord> record;
};

// The engine's relay client, local identity and cancellation token.
home_runtime::HomeSecureSessionContext engine_session_context(const mesh::MeshEngine& engine);

// The live endpoint when the engine is not cancelled and its relay client
// holds an unexpired peer session with `peer` whose identifier, kind,
// context and expiry are the record's, under the engine's current
// registration; else `Security` "Home payload has no matching live
// authenticated endpoint".
std::expected<LiveHomeEndpoint, ServiceError> resolve_live_home_endpoint(const mesh::MeshEngine& engine,
                                                                         std::string_view peer,
                                                                         const HomeEndpointRecordBytes& endpoint);

// The same check without keeping anything.
std::expected<void, ServiceError> require_live_home_endpoint(const mesh::MeshEngine& engine, std::string_view peer,
                                                             const HomeEndpointRecordBytes& endpoint);

// The pairing host's names for the two checks.
inline std::expected<LiveHomeEndpoint, ServiceError> find_live_home_session(const mesh::MeshEngine& engine,
                                                                            std::string_view peer,
                                                                            const HomeEndpointRecordBytes& endpoint) {
    return resolve_live_home_endpoint(engine, peer, endpoint);
}
inline std::expected<void, ServiceError> check_live_home_session(const mesh::MeshEngine& engine, std::string_view peer,
                                                                 const HomeEndpointRecordBytes& endpoint) {
    return require_live_home_endpoint(engine, peer, endpoint);
}

}  // namespace korvane::mesh_vpn::service::home
