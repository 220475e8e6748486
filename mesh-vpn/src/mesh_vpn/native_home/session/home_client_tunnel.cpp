#include "mesh_vpn/native_home/session/home_client_tunnel.hpp"

#include <utility>

#include "mesh_vpn/home_service/packet_checks.hpp"
#include "mesh_vpn/service/loop/home_batch_delivery.hpp"
#include "mesh_vpn/service/loop/home_client_answers.hpp"
#include "relay/crypto/identity_key.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::native_home::session {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;

home_service::IpAddress address_of(const tcpip::ip_wire::IpAddress& address) {
    if (const auto* v4 = address.ipv4()) return asio::ip::address_v4(v4->octets());
    return asio::ip::address_v6(address.ipv6()->bytes());
}

// The lease is fixed for the authorization's life (a renewal that changes
// it is refused), so its packet context is built once.
class HomeClientTunnelPolicy final : public service::ingress::LocalTunnelPolicy {
public:
    HomeClientTunnelPolicy(home_service::HomePacketContext context, service::queue::Destination host)
        : context_(std::move(context)), host_(std::move(host)) {}

    rt::Task<std::expected<service::queue::Destination, ServiceError>> admit(
        const service::packets::ParsedTunnelPacket& packet, const service::ingress::PacketHandles& handles) override {
        if (!handles.authorization) {
            co_return std::unexpected(
                ServiceError{ServiceError::State{std::string(service::loop::kHomePacketMissingAuthorizationText)}});
        }
        const home_service::HomePacket home{address_of(packet.source), address_of(packet.destination), packet.bytes};
        auto checked = home_service::check_home_packet(home, context_, home_service::HomePacketDirection::FromClient);
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        co_return host_;
    }

private:
    const home_service::HomePacketContext context_;
    const service::queue::Destination host_;
};

}  // namespace

std::shared_ptr<service::ingress::LocalTunnelPolicy> home_client_tunnel_policy(
    service::home::HomeClientAuthorization client, service::queue::Destination host) {
    const vpn_messages::HomeAcceptance& lease = *client.admitted;
    return std::make_shared<HomeClientTunnelPolicy>(
        service::loop::home_packet_context(lease.tunnel_ipv4, lease.tunnel_ipv6, lease.policy), std::move(host));
}

std::expected<void, ServiceError> supply_home_client_tunnel(service::attached::AttachedServiceContext& context,
                                                            const tun::TunPacketDevice& tunnel,
                                                            std::shared_ptr<telemetry::StatusHub> hub,
                                                            rt::CancellationToken stop) {
    auto authorization =
        service::attached::require_home_client_authorization(context.home_runtime.client_authorization);
    if (!authorization || !authorization->admitted) {
        return std::unexpected(
            ServiceError{ServiceError::State{std::string(service::attached::kClientAuthorizationUnavailableText)}});
    }
    const std::string host_text = context.settings.client_gateway_identity.value_or(std::string());
    auto host = relay::crypto::decode_identity_key_bytes(host_text);
    if (!host) return std::unexpected(ServiceError{ServiceError::Config{std::string(kHostIdentityInvalidText)}});
    context.tunnel_policy = home_client_tunnel_policy(
        *authorization, std::make_shared<const service::queue::Bytes>(host->begin(), host->end()));

    // The host's answers to this authorization's renewals reach the loop
    // too; without their taker the first renewal would end the session.
    context.loop.home_client = std::make_shared<service::loop::RenewalAnswers>(
        context.prepared.engine, nullptr, hub, [client = *authorization] { return std::optional(client); });
    service::loop::HomeDeliverySettings delivery{std::move(hub), context.settings.mtu, stop,
                                                 service::loop::engine_home_batch_binder(context.prepared.engine)};
    auto sink = service::loop::tun_home_sink(service::loop::tun_inbound_device(tunnel.device), std::move(stop));
    context.loop.home_batches = service::loop::home_client_batch_delivery(
        std::move(delivery), [client = *authorization] { return std::optional(client); }, std::move(sink));
    return {};
}

}  // namespace korvane::mesh_vpn::native_home::session
