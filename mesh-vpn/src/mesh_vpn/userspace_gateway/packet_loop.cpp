/*
 * Connects the service loop to the userspace gateway by giving it a device for inbound packets and
 * a sink for Home packets. Both hold the same shared packet targets. Device packets go to the
 * multicast DNS bridge or the network stack, depending on their destination. Home packets from a
 * client take that same route or go to the forwarder of their Home session, and either way the
 * authorization is checked around the delivery. Both pieces must be placed in the context before
 * the loop starts, because the context is moved into it.
 */
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/home_service/packet_checks.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using service::loop::HomeDeliveryOutcome;
using Result = std::expected<void, ServiceError>;

ServiceError security_error(std::string_view text) {
    return ServiceError{ServiceError::Security{std::string(text)}};
}

// The destination of an IP packet, none for one too short to name it.
std::optional<asio::ip::address> packet_destination(std::span<const std::uint8_t> packet) {
    // Reading the first byte of an empty packet would be undefined, so this comes first.
    if (packet.empty()) return std::nullopt;
    // The high four bits of the first byte are the IP version: 0x45 >> 4 is 4. The destination
    // fills bytes 16 to 19 of the 20-byte minimum IPv4 header, so a 19-byte packet gives none.
    if (packet[0] >> 4 == 4 && packet.size() >= 20) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy(packet.begin() + 16, packet.begin() + 20, bytes.begin());
        return asio::ip::address_v4(bytes);
    }
    // The IPv6 header is 40 bytes long and its last 16, from byte 24, are the destination. Other
    // versions fall through to none.
    if (packet[0] >> 4 == 6 && packet.size() >= 40) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(packet.begin() + 24, packet.begin() + 40, bytes.begin());
        return asio::ip::address_v6(bytes);
    }
    return std::nullopt;
}

class GatewayInboundDevice final : public service::loop::InboundPacketDevice {
public:
    explicit GatewayInboundDevice(std::shared_ptr<GatewayPacketTargets> gateway) : gateway_(std::move(gateway)) {}
    // Hands on the writing task without awaiting it. That task refers to the targets, so they must
    // stay alive until it has finished.
    rt::Task<Result> write_packet(std::span<const std::uint8_t> packet) override {
        return write_gateway_packet(*gateway_, packet);
    }

private:
    std::shared_ptr<GatewayPacketTargets> gateway_;
};

// Fits a plain write to the sink's outcome type: success becomes true, meaning the packet was
// taken, and an error passes through unchanged.
rt::Task<HomeDeliveryOutcome> taken(rt::Task<Result> writing) {
    Result written = co_await std::move(writing);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return true;
}

class GatewayHomeSink final : public service::loop::HomePacketSink {
public:
    explicit GatewayHomeSink(std::shared_ptr<GatewayPacketTargets> gateway) : gateway_(std::move(gateway)) {}

    // The gateway runs no Home client session.
    rt::Task<HomeDeliveryOutcome> deliver_to_client(const service::loop::HomeAuthorization&,
                                                    std::span<const std::uint8_t>) override {
        co_return std::unexpected(ServiceError{ServiceError::State{std::string(service::loop::kNoHomeForwardingText)}});
    }

    // Picks the route by the entry's data path. The shared device needs only the authorization to
    // be current; the forwarder route also checks the packet's source and who owns the forwarder.
    // Refusals come back as errors, so the caller can tell them from a delivery.
    rt::Task<HomeDeliveryOutcome> deliver_from_client(const ma::AdmissionEntry& entry,
                                                      const service::loop::HomeAuthorization& authorization,
                                                      const service::packets::ParsedTunnelPacket& packet) override {
        if (gateway_->home_data_path(entry) == HomeDataPath::SharedDevice) {
            // The session's current authorization must still be the one the
            // batch was checked against.
            if (!entry.home() || entry.home()->authorization.shared() != authorization.shared())
                co_return std::unexpected(security_error(service::loop::kHomeTunAuthorizationChangedText));
            rt::Task<HomeDeliveryOutcome> ingest = taken(write_gateway_packet(*gateway_, packet.bytes));
            // The guarded run covers the whole write, including any wait for room in the stack,
            // during which the authorization may end.
            rt::Task<HomeDeliveryOutcome> guarded =
                ma::home_authorization::run_home_flow_authorized(authorization, std::move(ingest));
            co_return co_await std::move(guarded);
        }
        auto forwarder = forwarder_for(entry, authorization, packet);
        if (!forwarder) co_return std::unexpected(std::move(forwarder.error()));
        // The forwarder needs a buffer of its own, as the parsed packet only refers to its bytes.
        // The same copy serves the quick attempt and the waiting one.
        std::vector<std::uint8_t> owned(packet.bytes.begin(), packet.bytes.end());
        // A forwarder whose input is free takes the packet without waiting,
        // the common case: the authorization's looks before and after stand
        // in for a guarded run.
        if (std::optional<ServiceError> refused = ma::home_authorization::home_flow_first_look(authorization))
            co_return std::unexpected(std::move(*refused));
        // An empty result means the forwarder could not take the packet now, and the waiting path
        // below follows. If it did answer, the authorization is looked at again, and one that has
        // ended turns even a successful delivery into an error.
        if (std::optional<HomeDeliveryOutcome> done = (*forwarder)->try_deliver_packet(owned)) {
            if (std::optional<ServiceError> ended = ma::home_authorization::home_flow_ended(authorization))
                co_return std::unexpected(std::move(*ended));
            co_return std::move(*done);
        }
        rt::Task<HomeDeliveryOutcome> feeding = (*forwarder)->deliver_packet(std::move(owned));
        rt::Task<HomeDeliveryOutcome> guarded =
            ma::home_authorization::run_home_flow_authorized(authorization, std::move(feeding));
        co_return co_await std::move(guarded);
    }

private:
    // The forwarder path's checks, the first failing one deciding.
    std::expected<home_forwarder::HomeForwarderPtr, ServiceError> forwarder_for(
        const ma::AdmissionEntry& entry, const service::loop::HomeAuthorization& authorization,
        const service::packets::ParsedTunnelPacket& packet) {
        // The source must be the tunnel address of the admitted client in the packet's own family.
        // Testing the family first keeps the other address pointer from being dereferenced.
        const auto& source = packet.source;
        const bool own =
            source.is_ipv4() ? *source.ipv4() == entry.tunnel_ipv4() : *source.ipv6() == entry.tunnel_ipv6();
        if (!own) return std::unexpected(security_error(kSourceNotAuthorizedText));
        // The lookup can fail or succeed with a null pointer. The null case must be refused before
        // the forwarder is used in the next check.
        auto found = gateway_->find_home_forwarder(authorization.home_session_id());
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(security_error(kForwarderNotCurrentText));
        // A forwarder found under the session id may have been opened under another authorization
        // than the one this packet was checked against, so the id alone is not enough.
        if ((*found)->authorization().shared() != authorization.shared())
            return std::unexpected(security_error(kForwarderNotOwnedText));
        return found;
    }

    std::shared_ptr<GatewayPacketTargets> gateway_;
};

}  // namespace

std::expected<home_forwarder::HomeForwarderPtr, ServiceError> find_registered_home_forwarder(
    const home_forwarder::HomeForwarderRegistry& registry, const home_forwarder::HomeForwarderKey& key) {
    return registry.find(key);
}

// Copies the packet before the first wait, since the span's memory belongs to the caller. Each
// packet goes to exactly one target; one whose destination cannot be read goes to the stack.
rt::Task<Result> write_gateway_packet(GatewayPacketTargets& gateway, std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> owned(packet.begin(), packet.end());
    const auto destination = packet_destination(packet);
    if (destination && home_service::is_mdns_group_packet(packet, *destination)) {
        rt::Task<Result> bridged = gateway.send_to_mdns_bridge(std::move(owned));
        co_return co_await std::move(bridged);
    }
    rt::Task<Result> stacked = gateway.send_to_stack(std::move(owned));
    co_return co_await std::move(stacked);
}

std::shared_ptr<service::loop::InboundPacketDevice> gateway_inbound_device(
    std::shared_ptr<GatewayPacketTargets> gateway) {
    return std::make_shared<GatewayInboundDevice>(std::move(gateway));
}

std::shared_ptr<service::loop::HomePacketSink> gateway_home_sink(std::shared_ptr<GatewayPacketTargets> gateway) {
    return std::make_shared<GatewayHomeSink>(std::move(gateway));
}

// Replaces the context's device, log target and Home delivery, whatever the caller had set there.
// The remaining fields are passed on as they came.
rt::Task<Result> run_userspace_gateway_packet_loop(service::loop::ServiceLoopContext context,
                                                   std::shared_ptr<GatewayPacketTargets> gateway,
                                                   service::loop::HomeBatchBinder bind) {
    context.device = gateway_inbound_device(gateway);
    context.classic_log_target = kGatewayClassicLogTarget;
    // Reads the hub, mtu and shutdown from the context while it is still whole; after the move at
    // the end it must not be used.
    service::loop::HomeDeliverySettings settings{context.hub, context.mtu, context.shutdown, std::move(bind)};
    context.home_batches = service::loop::home_host_batch_delivery(std::move(settings), context.gateway_admission,
                                                                   gateway_home_sink(gateway));
    rt::Task<Result> looping = service::loop::run_service_loop_task(std::move(context));
    co_return co_await std::move(looping);
}

}  // namespace korvane::mesh_vpn::userspace_gateway
