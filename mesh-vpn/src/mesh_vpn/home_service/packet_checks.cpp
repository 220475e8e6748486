#include "mesh_vpn/home_service/packet_checks.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "mesh_vpn/home/packet_checks/mdns_group_packet.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "tcpip/ip_wire/byte_order.hpp"

namespace korvane::mesh_vpn::home_service {

namespace {

using tcpip::ip_wire::read_u16;

constexpr std::string_view kIncorrectTunnelAddress = "Home packet has an incorrect tunnel address";
constexpr std::string_view kReservedAddress = "Home packet targets a reserved address";
constexpr std::string_view kOutsideRoutes = "Home packet is outside its admitted routes";
constexpr std::string_view kInvalidIpHeader = "Home IP header is invalid";
constexpr std::string_view kFragmentsAndOptions = "Home IPv4 fragments and options are unsupported";
constexpr std::string_view kTransportTruncated = "Home transport header is truncated";
constexpr std::string_view kInvalidTcpHeader = "Home TCP header is invalid";
constexpr std::string_view kInvalidUdpLength = "Home UDP length is invalid";
constexpr std::string_view kUnsupportedTransport = "Home transport protocol or IPv6 extension is unsupported";
constexpr std::string_view kEndpointOnlyDns = "Home virtual endpoint permits only DNS and IPv4 host access";
constexpr std::string_view kHostCannotOpen = "Home host access cannot open connections to this device";
constexpr std::string_view kDiscoveryUnsupported = "Home discovery traffic is unsupported";
constexpr std::string_view kDnsMustUseEndpoint = "Home DNS must use the admitted virtual endpoint";

constexpr std::size_t kIpv4HeaderBytes = 20;
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::size_t kTcpHeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;

constexpr std::uint8_t kIcmp = 1;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kIcmpv6 = 58;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;

constexpr std::uint16_t kDnsPort = 53;
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::array<std::uint16_t, 4> kDnsLikePorts{53, 853, 5353, 5355};

// The gateway's host address, 10.77.0.1.
constexpr asio::ip::address_v4::bytes_type kHostAddress{10, 77, 0, 1};
constexpr asio::ip::address_v4::bytes_type kMdnsGroupV4{224, 0, 0, 251};
constexpr asio::ip::address_v6::bytes_type kMdnsGroupV6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

std::unexpected<errors::ServiceError> refuse(std::string_view text) {
    return std::unexpected(ip_packet_rejected(text));
}

bool is_dns_like(std::uint16_t port) {
    return std::find(kDnsLikePorts.begin(), kDnsLikePorts.end(), port) != kDnsLikePorts.end();
}

// Same family and same bytes; an IPv6 scope is not part of the address.
bool same_address(const IpAddress& a, const IpAddress& b) {
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return a.to_v4() == b.to_v4();
    return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}

bool is_host_address(const IpAddress& address) {
    return address.is_v4() && address.to_v4().to_bytes() == kHostAddress;
}

// IPv4-mapped (::ffff:0:0/96) and IPv4-compatible (::/96) addresses never
// travel on the wire; a socket that meets one reaches the IPv4 address
// inside, loopback and the host's own networks included. `value` is the
// address as a number (`address_value`): its upper 96 bits say it.
bool embeds_ipv4(bool v6, unsigned __int128 value) {
    if (!v6) return false;
    const unsigned __int128 prefix = value >> 32;
    return prefix == 0 || prefix == 0xffff;
}

// What the rules read of the transport header.
struct Transport {
    std::uint8_t protocol = 0;
    bool has_ports = false;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    bool opens_connection = false;
};

std::expected<Transport, errors::ServiceError> read_transport(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return refuse(kInvalidIpHeader);
    const unsigned version = bytes[0] >> 4;
    Transport transport;
    std::size_t offset = 0;
    if (version == 4) {
        if (bytes.size() < kIpv4HeaderBytes) return refuse(kInvalidIpHeader);
        if ((bytes[0] & 0x0f) != 5 || ((bytes[6] & 0x3f) | bytes[7]) != 0) return refuse(kFragmentsAndOptions);
        transport.protocol = bytes[9];
        offset = kIpv4HeaderBytes;
    } else if (version == 6) {
        if (bytes.size() < kIpv6HeaderBytes) return refuse(kInvalidIpHeader);
        transport.protocol = bytes[6];
        offset = kIpv6HeaderBytes;
    } else {
        return refuse(kInvalidIpHeader);
    }
    const auto header = bytes.subspan(offset);
    switch (transport.protocol) {
        case kIcmp: transport.opens_connection = !header.empty() && header[0] == kIcmpEchoRequest; return transport;
        case kIcmpv6: return transport;
        case kTcp:
            if (header.size() < kTcpHeaderBytes) return refuse(kTransportTruncated);
            if (header[12] < 0x50 || static_cast<std::size_t>(header[12] >> 4) * 4 > header.size()) {
                return refuse(kInvalidTcpHeader);
            }
            transport.opens_connection = (header[13] & kTcpSyn) != 0 && (header[13] & kTcpAck) == 0;
            break;
        case kUdp:
            if (header.size() < kUdpHeaderBytes) return refuse(kTransportTruncated);
            if (read_u16(header, 4) != header.size()) return refuse(kInvalidUdpLength);
            break;
        default: return refuse(kUnsupportedTransport);
    }
    transport.has_ports = true;
    transport.source_port = read_u16(header, 0);
    transport.destination_port = read_u16(header, 2);
    return transport;
}

}  // namespace

errors::ServiceError ip_packet_rejected(std::string_view text) {
    return errors::ServiceError{errors::ServiceError::Packet{std::string(text)}};
}

bool address_in_admitted_routes(const AdmittedRoutes& routes, const IpAddress& address) {
    return home_helper::protocol::range_set_contains(routes, address);
}

PacketCheck classify_home_packet(const HomePacket& packet, const HomePacketContext& context,
                                 HomePacketDirection direction) {
    const bool from_client = direction == HomePacketDirection::FromClient;
    const IpAddress& own = from_client ? packet.source : packet.destination;
    const IpAddress& peer = from_client ? packet.destination : packet.source;

    const bool own_matches =
        own.is_v6() ? own.to_v6().to_bytes() == context.tunnel_ipv6.to_bytes() : own.to_v4() == context.tunnel_ipv4;
    if (!own_matches) return refuse(kIncorrectTunnelAddress);

    const bool endpoint = std::any_of(context.virtual_endpoints.begin(), context.virtual_endpoints.end(),
                                      [&](const IpAddress& e) { return same_address(e, peer); });
    // The peer as a number once, for the reserved space and the routes.
    const bool peer_v6 = peer.is_v6();
    const unsigned __int128 peer_value = home_helper::address_value(peer);
    if (!endpoint &&
        (home_helper::is_reserved_or_tunnel_value(peer_v6, peer_value) || embeds_ipv4(peer_v6, peer_value))) {
        return refuse(kReservedAddress);
    }
    if (!home_helper::protocol::range_set_contains(context.admitted_routes, peer_v6, peer_value)) {
        return refuse(kOutsideRoutes);
    }

    auto transport = read_transport(packet.bytes);
    if (!transport) return std::unexpected(std::move(transport.error()));
    const std::uint16_t service_port = from_client ? transport->destination_port : transport->source_port;

    if (endpoint) {
        if (is_host_address(peer)) {
            if (transport->has_ports && is_dns_like(service_port) && service_port != kDnsPort) {
                return refuse(kEndpointOnlyDns);
            }
        } else if (!transport->has_ports || service_port != kDnsPort) {
            return refuse(kEndpointOnlyDns);
        }
    }
    if (!from_client && is_host_address(peer) && transport->opens_connection) return refuse(kHostCannotOpen);
    if (transport->has_ports && service_port == kMdnsPort) return refuse(kDiscoveryUnsupported);
    if (from_client && !endpoint && transport->has_ports && is_dns_like(service_port) &&
        !context.other_resolvers_permitted) {
        return refuse(kDnsMustUseEndpoint);
    }
    return {};
}

PacketCheck check_home_packet(const HomePacket& packet, const HomePacketContext& context,
                              HomePacketDirection direction) {
    return classify_home_packet(packet, context, direction);
}

std::expected<AdmittedHomePacket, errors::ServiceError> admit_home_packet(
    admission::HomeAuthorizationHandle authorization, const HomePacketContext& context, const HomePacket& packet,
    HomePacketDirection direction) {
    if (auto checked = classify_home_packet(packet, context, direction); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return AdmittedHomePacket{std::move(authorization), packet, direction};
}

bool is_mdns_group_packet(std::span<const std::uint8_t> bytes, const IpAddress& destination) {
    // The destination is the admitted packet's own: a packet of the other family is not its packet.
    const unsigned version = destination.is_v6() ? 6 : 4;
    const bool group = destination.is_v6() ? destination.to_v6().to_bytes() == kMdnsGroupV6
                                           : destination.to_v4().to_bytes() == kMdnsGroupV4;
    return group && !bytes.empty() && (bytes[0] >> 4) == version && home::packet_checks::is_mdns_group_packet(bytes);
}

}  // namespace korvane::mesh_vpn::home_service
