#include "mesh_vpn/service/home/live_endpoint.hpp"

#include <string>
#include <utility>

#include "corvat/network/peer_session_operations.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"

namespace korvane::mesh_vpn::service::home {

namespace network = corvat::network;
using admission::home_authorization::PeerSessionBinding;
using home_runtime::no_live_home_endpoint;

home_runtime::HomeSecureSessionContext engine_session_context(const mesh::MeshEngine& engine) {
    return home_runtime::HomeSecureSessionContext{engine.network, engine.local_identity, engine.cancellation};
}

std::expected<LiveHomeEndpoint, ServiceError> resolve_live_home_endpoint(const mesh::MeshEngine& engine,
                                                                         std::string_view peer,
                                                                         const HomeEndpointRecordBytes& endpoint) {
    if (engine.cancellation.is_cancelled() || !engine.network) return std::unexpected(no_live_home_endpoint());
    auto resolved = network::resolve_prepared_peer_session(*engine.network, engine.local_identity, peer, endpoint);
    if (!resolved || !*resolved) return std::unexpected(no_live_home_endpoint());
    auto context = std::make_shared<const home_runtime::HomeSecureSessionContext>(engine_session_context(engine));
    auto record = std::make_shared<const home_runtime::HomeEndpointRecord>(
        context, std::string(peer), std::move(**resolved), PeerSessionBinding{endpoint.expiry, endpoint.session_id});
    return LiveHomeEndpoint{std::move(context), std::move(record)};
}

std::expected<void, ServiceError> require_live_home_endpoint(const mesh::MeshEngine& engine, std::string_view peer,
                                                             const HomeEndpointRecordBytes& endpoint) {
    if (engine.cancellation.is_cancelled() || !engine.network) return std::unexpected(no_live_home_endpoint());
    if (!network::check_prepared_peer_session(*engine.network, engine.local_identity, peer, endpoint))
        return std::unexpected(no_live_home_endpoint());
    return {};
}

}  // namespace korvane::mesh_vpn::service::home
