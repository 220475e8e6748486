#include "mesh_vpn/mesh/home_payload_send.hpp"

#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_send.hpp"

namespace korvane::mesh_vpn::mesh {

namespace rt = platform::runtime;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::run_authorized_send;

rt::Task<std::expected<void, ServiceError>> send_home_payload(const HomeAuthorization& authorization,
                                                              const HomePeerRoute& peer,
                                                              std::vector<std::uint8_t> payload) {
    rt::Task<PeerSessionSendOutcome> over_session = peer.send_over_peer_session(std::move(payload));
    std::expected<PeerSessionSendOutcome, ServiceError> first =
        co_await run_authorized_send(authorization, std::move(over_session));
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (auto* done = std::get_if<std::expected<void, ServiceError>>(&*first)) co_return std::move(*done);

    rt::Task<std::expected<void, ServiceError>> owned =
        peer.send_owned_payload(std::move(std::get<HandedBackPayload>(*first)));
    std::expected<std::expected<void, ServiceError>, ServiceError> second =
        co_await run_authorized_send(authorization, std::move(owned));
    if (!second) co_return std::unexpected(std::move(second.error()));
    co_return std::move(*second);
}

}  // namespace korvane::mesh_vpn::mesh
