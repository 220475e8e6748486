#include "mesh_vpn/userspace_gateway/device/gateway_device_read.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mesh_vpn/gateway/egress/gateway_capacity.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/stack_pumps.hpp"
#include "platform/runtime/random_select.hpp"
#include "platform/runtime/select.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway {

namespace rt = platform::runtime;
using rt::Task;
using ReadResult = std::expected<GatewayDevicePacket, ServiceError>;

namespace {

constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;

// Whether the item's forwarder is still the one registered for its
// authorization: the entry must hold this very record.
bool forwarder_current(const home_forwarder::HomeForwarderRegistry& registry, const HomeAuthorization& authorization) {
    const home_forwarder::HomeForwarderPtr entry = registry.find(authorization.home_session_id());
    return entry && entry->authorization().shared() == authorization.shared();
}

// The next current item of the Home egress queue.
Task<ReadResult> read_home_egress(std::shared_ptr<home_forwarder::HomeForwarderRegistry> forwarders) {
    const home_forwarder::HomeForwarderRegistry& registry = *forwarders;
    const auto& egress = registry.egress_receiver();
    for (;;) {
        std::optional<home_forwarder::HomeEgressMessage> item;
        {
            auto lock = egress->mutex.acquire();
            auto permit = co_await std::move(lock);
            if (!permit) co_return std::unexpected(home_forwarder::err_home_forwarder_cancelled());
            auto stop = registry.token().cancelled();
            auto next = egress->receiver.receive();
            auto woke = co_await rt::select(std::move(stop), std::move(next));
            if (woke.index() == 0) co_return std::unexpected(home_forwarder::err_home_forwarder_cancelled());
            item = std::move(std::get<1>(woke));
            if (!item) co_return std::unexpected(ServiceError{ServiceError::State{std::string(kHomeEgressClosedText)}});
        }
        if (admission::home_authorization::is_home_authorization_cancelled(item->authorization)) continue;
        if (!forwarder_current(registry, item->authorization)) continue;
        co_return GatewayDevicePacket{std::move(item->packet), std::move(item->authorization)};
    }
}

Task<ReadResult> read_gateway_stack(UserspaceGatewayPtr gateway) {
    auto pumped = co_await pump_stack_egress(*gateway);
    if (!pumped) co_return std::unexpected(std::move(pumped.error()));
    co_return GatewayDevicePacket{std::move(*pumped), std::nullopt};
}

ServiceError oversize(std::string_view source, std::size_t length, std::size_t capacity) {
    return ServiceError{
        ServiceError::Packet{fmt::format("{} produced {} bytes above packet buffer {}", source, length, capacity)}};
}

// The size rule both reads apply: a packet above the buffer is an error, one
// above the tunnel MTU a counted drop (false), anything else goes (true).
std::expected<bool, ServiceError> device_packet_fits(std::size_t length, bool from_home,
                                                     const GatewayDeviceReadLimits& limits) {
    if (length > limits.buffer_capacity)
        return std::unexpected(oversize(from_home ? "Home stack" : "userspace stack", length, limits.buffer_capacity));
    if (length > limits.tunnel_mtu) {
        if (limits.status_hub) telemetry::count_dropped_packet(*limits.status_hub);
        return false;
    }
    return true;
}

// One packet from the device's sources, tagged; a packet above the tunnel
// MTU is counted and the read goes on. As a branch of a race that may start
// after the race is decided, it keeps its own copies of what it reads.
Task<ReadResult> read_device(UserspaceGatewayPtr gateway, GatewayDeviceReadLimits limits,
                             std::optional<GatewayHomeBinding> binding) {
    for (;;) {
        ReadResult read = std::unexpected(ServiceError{ServiceError::State{}});
        bool from_home = false;
        if (binding) {
            auto own = co_await read_gateway_stack(gateway);
            read = std::move(own);
            if (read && addressed_to_lease(read->packet, binding->lease)) read->authorization = binding->authorization;
        } else {
            // Queued Home packets first: the Home side is polled before the
            // gateway stack on every wake-up.
            auto home = read_home_egress(gateway->home_forwarders);
            auto own = read_gateway_stack(gateway);
            auto woke = co_await rt::select(std::move(home), std::move(own));
            from_home = woke.index() == 0;
            read = from_home ? std::move(std::get<0>(woke)) : std::move(std::get<1>(woke));
        }
        if (!read) co_return read;
        const std::expected<bool, ServiceError> fits = device_packet_fits(read->packet.size(), from_home, limits);
        if (!fits) co_return std::unexpected(fits.error());
        if (!*fits) continue;
        co_return read;
    }
}

// The next current item the Home egress queue holds now, without waiting:
// none while it is empty, its reader busy, or the forwarding context
// cancelled or closed (the waiting read reports those).
std::optional<GatewayDevicePacket> poll_home_egress(const home_forwarder::HomeForwarderRegistry& registry) {
    if (registry.token().is_cancelled()) return std::nullopt;
    const auto& egress = registry.egress_receiver();
    auto permit = egress->mutex.try_acquire();
    if (!permit) return std::nullopt;
    for (;;) {
        auto item = egress->receiver.try_receive();
        if (!item) return std::nullopt;
        if (admission::home_authorization::is_home_authorization_cancelled(item->authorization)) continue;
        if (!forwarder_current(registry, item->authorization)) continue;
        return GatewayDevicePacket{std::move(item->packet), std::move(item->authorization)};
    }
}

// The gateway stack's next packet or bridge reply held now, without
// waiting; `replies_first` picks which of the two is looked at first, so
// neither starves the other. None while both are empty or the egress has
// another reader, and at either's end (the waiting read reports it).
std::optional<GatewayPacket> poll_gateway_stack(UserspaceGateway& gateway, bool replies_first) {
    if (gateway.shutdown.is_cancelled()) return std::nullopt;
    auto permit = gateway.egress.lock.try_acquire();
    if (!permit) return std::nullopt;
    GatewayEgressDoor& egress = gateway.egress;
    const auto reply = [&]() -> std::optional<GatewayPacket> {
        if (!egress.mdns_replies) return std::nullopt;
        auto got = egress.mdns_replies->try_receive();
        if (!got) return std::nullopt;
        return std::move(*got);
    };
    const auto output = [&]() -> std::optional<GatewayPacket> {
        auto got = egress.port->port_poll_next();
        if (!got) return std::nullopt;
        return std::move(*got);
    };
    if (replies_first) {
        if (auto got = reply()) return got;
        return output();
    }
    if (auto got = output()) return got;
    return reply();
}

class GatewaySource final : public service::ingress::GatewayPacketSource {
public:
    GatewaySource(UserspaceGatewayPtr gateway, GatewayDeviceReadLimits limits)
        : gateway_(std::move(gateway)), limits_(std::move(limits)) {}

    // The ingress races its own shutdown against this read, so the read
    // races nothing of its own.
    Task<std::expected<service::ingress::GatewayOutboundPacket, ServiceError>> next_packet() override {
        auto reading = read_device(gateway_, limits_, std::nullopt);
        auto read = co_await std::move(reading);
        if (!read) co_return std::unexpected(std::move(read.error()));
        co_return service::ingress::GatewayOutboundPacket{std::move(read->packet), std::move(read->authorization)};
    }

    // The waiting read's order and checks, on what is queued now: the Home
    // egress queue first, then the gateway stack and the bridge's replies.
    std::optional<std::expected<service::ingress::GatewayOutboundPacket, ServiceError>> try_next_packet() override {
        for (;;) {
            bool from_home = true;
            std::optional<GatewayDevicePacket> read = poll_home_egress(*gateway_->home_forwarders);
            if (!read) {
                from_home = false;
                replies_first_ = !replies_first_;
                auto own = poll_gateway_stack(*gateway_, replies_first_);
                if (!own) return std::nullopt;
                read = GatewayDevicePacket{std::move(*own), std::nullopt};
            }
            const std::expected<bool, ServiceError> fits = device_packet_fits(read->packet.size(), from_home, limits_);
            if (!fits) return std::unexpected(fits.error());
            if (!*fits) continue;
            return service::ingress::GatewayOutboundPacket{std::move(read->packet), std::move(read->authorization)};
        }
    }

private:
    UserspaceGatewayPtr gateway_;
    GatewayDeviceReadLimits limits_;
    bool replies_first_ = false;
};

}  // namespace

std::shared_ptr<service::ingress::GatewayPacketSource> gateway_packet_source(UserspaceGatewayPtr gateway,
                                                                             GatewayDeviceReadLimits limits) {
    return std::make_shared<GatewaySource>(std::move(gateway), std::move(limits));
}

bool addressed_to_lease(std::span<const std::uint8_t> packet, const home_forwarder::stack::HomeTunnelAddresses& lease) {
    if (packet.empty()) return false;
    const unsigned version = packet[0] >> 4;
    if (version == 4 && packet.size() >= kIpv4Header)
        return tcpip::ip_wire::Ipv4Address::from_bytes(packet.subspan(16, 4)) == lease.ipv4;
    if (version == 6 && packet.size() >= kIpv6Header)
        return tcpip::ip_wire::Ipv6Address::from_bytes(packet.subspan(24, 16)) == lease.ipv6;
    return false;
}

Task<std::expected<std::optional<GatewayDevicePacket>, ServiceError>> read_gateway_device_packet(
    UserspaceGatewayPtr gateway, GatewayDeviceReadLimits limits, rt::CancellationToken cancel,
    std::optional<GatewayHomeBinding> binding) {
    using Result = std::expected<std::optional<GatewayDevicePacket>, ServiceError>;
    auto stop = cancel.cancelled();
    auto read = read_device(std::move(gateway), std::move(limits), std::move(binding));
    auto woke = co_await rt::random_select(std::move(stop), std::move(read));
    if (woke.index() == 0) co_return Result(std::nullopt);
    auto& got = std::get<1>(woke);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return Result(std::optional<GatewayDevicePacket>(std::move(*got)));
}

}  // namespace korvane::mesh_vpn::userspace_gateway
