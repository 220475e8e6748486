#include "mesh_vpn/mesh/home_payload_send.hpp"

#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_send.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"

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

rt::Task<std::expected<void, ServiceError>> send_guarded_home_payload(const HomeAuthorization& authorization,
                                                                      const HomePeerRoute& peer,
                                                                      std::vector<std::uint8_t> payload) {
    namespace authz = admission::home_authorization;
    std::expected<authz::HomeFlowPermit, ServiceError> permit = co_await authz::acquire_home_flow_permit(authorization);
    if (!permit) co_return std::unexpected(std::move(permit.error()));
    rt::Task<std::expected<void, ServiceError>> send =
        send_home_payload(permit->authorization(), peer, std::move(payload));
    std::expected<void, ServiceError> sent = co_await std::move(send);
    // The permit goes with this payload, after the send ended.
    co_return sent;
}

namespace {

class EngineHomePeerRoute final : public HomePeerRoute {
public:
    EngineHomePeerRoute(std::shared_ptr<MeshEngine> engine, relay::crypto::PublicKeyBytes peer)
        : engine_(std::move(engine)), peer_(peer) {}

    rt::Task<PeerSessionSendOutcome> send_over_peer_session(std::vector<std::uint8_t> payload) const override {
        rt::Task<PeerSessionOutcome> send = mesh::send_over_peer_session(engine_, peer_, std::move(payload));
        PeerSessionOutcome outcome = co_await std::move(send);
        if (auto* returned = std::get_if<ReturnedPayload>(&outcome))
            co_return HandedBackPayload{std::move(returned->payload), nullptr};
        auto& sent = std::get<0>(outcome);
        if (!sent) co_return std::expected<void, ServiceError>(std::unexpected(std::move(sent.error())));
        co_return std::expected<void, ServiceError>{};
    }

    rt::Task<std::expected<void, ServiceError>> send_owned_payload(HandedBackPayload payload) const override {
        rt::Task<std::expected<DeliveryReceipt, ServiceError>> send =
            send_owned(engine_, peer_, std::move(payload.payload));
        std::expected<DeliveryReceipt, ServiceError> sent = co_await std::move(send);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    }

private:
    std::shared_ptr<MeshEngine> engine_;
    relay::crypto::PublicKeyBytes peer_;
};

}  // namespace

std::shared_ptr<const HomePeerRoute> engine_home_peer_route(std::shared_ptr<MeshEngine> engine,
                                                            relay::crypto::PublicKeyBytes peer) {
    return std::make_shared<const EngineHomePeerRoute>(std::move(engine), peer);
}

}  // namespace korvane::mesh_vpn::mesh
