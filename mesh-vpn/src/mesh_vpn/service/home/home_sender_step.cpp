#include "mesh_vpn/service/home/home_sender_step.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

namespace korvane::mesh_vpn::service::home {

namespace {

using tcpip::ip_wire::IpAddress;
using tcpip::ip_wire::Ipv4Address;
using tcpip::ip_wire::Ipv6Address;

std::unexpected<ServiceError> security(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Security{std::move(text)}});
}

IpAddress wire_address(const asio::ip::address& address) {
    if (address.is_v4()) return Ipv4Address(address.to_v4().to_bytes());
    return Ipv6Address(address.to_v6().to_bytes());
}

// The entry's identity bytes, kept alive by the entry itself.
HomeDestination entry_destination(admission::AdmissionEntryPtr entry) {
    const auto& key = entry->identity().key().bytes();
    const std::span<const std::uint8_t> identity(key.data(), key.size());
    return HomeDestination{std::move(entry), identity};
}

std::expected<HomeDestination, ServiceError> host_destination(const SenderHomeContext& context,
                                                              const home_service::HomePacket& packet,
                                                              const FlowHomeAuthorization& flow) {
    if (!flow.lease) return security("Home tunnel has no destination identity");
    if (auto fits = home_service::check_home_packet(packet, *flow.lease, home_service::HomePacketDirection::ToClient);
        !fits)
        return std::unexpected(std::move(fits.error()));
    auto admission = gateway_admission_handle(context);
    if (!admission) return std::unexpected(std::move(admission.error()));
    admission::AdmissionContext& host = admission->get();
    const admission::TunnelAddressKey key =
        admission::tunnel_address_key(Ipv4Address(flow.lease->tunnel_ipv4.to_bytes()));
    admission::AdmissionEntryPtr entry;
    {
        std::shared_lock lock(host.table_mutex());
        const auto& addresses = host.table_locked().addresses;
        if (const auto found = addresses.find(key); found != addresses.end()) entry = found->second;
    }
    if (!entry) return security("Home tunnel has no destination identity");
    return entry_destination(std::move(entry));
}

std::expected<HomeDestination, ServiceError> client_destination(const SenderHomeContext& context,
                                                                const home_service::HomePacket& packet,
                                                                const FlowHomeAuthorization& flow) {
    if (!flow.authorization || !context.current_authorization ||
        !admission::same_authorization(*flow.authorization, *context.current_authorization))
        return security("Home client authorization changed");
    if (!flow.lease) return security("Home client authorization changed");
    if (auto fits = home_service::check_home_packet(packet, *flow.lease, home_service::HomePacketDirection::FromClient);
        !fits)
        return std::unexpected(std::move(fits.error()));
    if (!context.gateway_identity) return errors::config_error("Home gateway is missing");
    return HomeDestination{context.gateway_identity, *context.gateway_identity};
}

std::expected<HomeDestination, ServiceError> classic_destination(const SenderHomeContext& context,
                                                                 const home_service::HomePacket& packet) {
    if (!context.admission || !context.admission->classic()) return security("Home packet is missing authorization");
    admission::AdmissionContext& host = *context.admission;
    const IpAddress destination = wire_address(packet.destination);
    // One table lookup and one clock reading give the client and its
    // forwarding state; the state is reported after the lease checks.
    admission::AddressForwarding found =
        admission::find_forwarding_admission_by_address(host, destination, is_global_source(packet.source));
    const admission::AdmissionEntry* entry = found.entry.get();
    if (!entry || entry->home())
        return security("destination " + packet.destination.to_string() + " is not a connected client");
    const bool in_lease = destination.is_ipv4() ? *destination.ipv4() == entry->tunnel_ipv4()
                                                : *destination.ipv6() == entry->tunnel_ipv6();
    if (!in_lease) return security("destination " + packet.destination.to_string() + " is outside the client lease");
    if (auto allowed = admission::forwarding_permission(found.forwarding); !allowed)
        return std::unexpected(std::move(allowed.error()));
    return entry_destination(std::move(found.entry));
}

bool in_v4(std::uint32_t address, std::uint32_t network, unsigned prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

}  // namespace

std::expected<std::reference_wrapper<admission::AdmissionContext>, ServiceError> gateway_admission_handle(
    const SenderHomeContext& context) {
    if (!context.admission)
        return std::unexpected(ServiceError{ServiceError::State{"gateway admission is unavailable"}});
    return std::ref(*context.admission);
}

bool is_global_source(const asio::ip::address& address) {
    if (address.is_v4()) {
        const std::uint32_t v4 = address.to_v4().to_uint();
        return !(in_v4(v4, 0x0A000000, 8) || in_v4(v4, 0x7F000000, 8) || in_v4(v4, 0xAC100000, 12) ||
                 in_v4(v4, 0xC0A80000, 16) || in_v4(v4, 0xA9FE0000, 16) || in_v4(v4, 0xE0000000, 4) ||
                 v4 == 0xFFFFFFFF);
    }
    const auto bytes = address.to_v6().to_bytes();
    const bool loopback = address.to_v6().is_loopback();
    const bool unique_local = (bytes[0] & 0xFE) == 0xFC;
    const bool link_local = bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
    const bool multicast = bytes[0] == 0xFF;
    return !(loopback || unique_local || link_local || multicast);
}

std::expected<HomeDestination, ServiceError> home_sender_admission_step(const SenderHomeContext& context,
                                                                        const home_service::HomePacket& packet,
                                                                        const FlowHomeAuthorization* flow) {
    if (flow && flow->authorization)
        return context.host ? host_destination(context, packet, *flow) : client_destination(context, packet, *flow);
    return classic_destination(context, packet);
}

}  // namespace korvane::mesh_vpn::service::home
