#include "mesh_vpn/service/packets/tunnel_packet.hpp"

#include <string>

#include "mesh_vpn/home/packet_checks/mdns_group_packet.hpp"
#include "tcpip/ip_wire/byte_order.hpp"
#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/ipv6.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/ip_wire/udp.hpp"
#include "tcpip/protocol/constants.hpp"

namespace korvane::mesh_vpn::service::packets {

namespace {

namespace wire = tcpip::ip_wire;
namespace protocol = tcpip::protocol;

using errors::ServiceError;
using Parsed = std::expected<ParsedTunnelPacket, ServiceError>;

constexpr std::uint8_t kIpv6Version = 6;
constexpr std::uint16_t kDnsPort = 53;

std::unexpected<ServiceError> rejected(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Packet{std::move(text)}});
}

std::unexpected<ServiceError> bad_source(const IpAddress& address) {
    return rejected("invalid source address " + wire::to_string(address));
}

std::unexpected<ServiceError> bad_destination(const IpAddress& address) {
    return rejected("invalid destination address " + wire::to_string(address));
}

constexpr bool is_ipv4_loopback(const wire::Ipv4Address& address) {
    return address.octets()[0] == 127;
}

// ::ffff:a.b.c.d, as its IPv4 address.
std::optional<wire::Ipv4Address> mapped_ipv4(const wire::Ipv6Address& address) {
    const auto& bytes = address.bytes();
    for (std::size_t i = 0; i < 10; ++i)
        if (bytes[i] != 0) return std::nullopt;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
    return wire::Ipv4Address(bytes[12], bytes[13], bytes[14], bytes[15]);
}

// Where a socket of this host would end up on its own loopback.
bool names_ipv6_host_loopback(const wire::Ipv6Address& address) {
    if (address.is_loopback()) return true;
    const auto mapped = mapped_ipv4(address);
    return mapped && (is_ipv4_loopback(*mapped) || mapped->is_unspecified());
}

bool is_mdns(std::span<const std::uint8_t> bytes) {
    return home::packet_checks::is_mdns_group_packet(bytes);
}

Parsed parse_ipv4(std::span<const std::uint8_t> bytes, PacketOrigin origin) {
    const std::size_t n = bytes.size();
    if (n < protocol::kIpv4HeaderLen) return rejected("IPv4 packet is shorter than its header");
    const std::size_t header = std::size_t{bytes[0] & 0x0fu} * 4;
    if (header < protocol::kIpv4HeaderLen || n < header) return rejected("invalid IPv4 header length");
    if (wire::read_u16(bytes, 2) != n) return rejected("declared IPv4 length does not match packet length");
    // The lengths above are the view's own conditions.
    const auto ip = wire::Ipv4Packet::new_checked(bytes);
    if (!ip) return rejected("invalid IPv4 header length");  // not reached
    // The sum of the header's words folded to 16 bits (at most 30 words,
    // so two folds take every carry).
    if (!ip->verify_checksum()) return rejected("invalid IPv4 header checksum");
    const wire::Ipv4Address source = ip->src_addr();
    if (source.is_broadcast() || source.is_multicast() || source.is_unspecified() || is_ipv4_loopback(source))
        return bad_source(source);
    const wire::Ipv4Address destination = ip->dst_addr();
    if (!destination.is_unicast() && !is_mdns(bytes)) return bad_destination(destination);
    if (origin == PacketOrigin::RemotePeer && is_ipv4_loopback(destination)) return bad_destination(destination);
    return ParsedTunnelPacket{source, destination, bytes};
}

Parsed parse_ipv6(std::span<const std::uint8_t> bytes, PacketOrigin origin) {
    const std::size_t n = bytes.size();
    if (n < protocol::kIpv6HeaderLen) return rejected("IPv6 packet is shorter than its header");
    if (wire::read_u16(bytes, 4) + protocol::kIpv6HeaderLen != n)
        return rejected("declared IPv6 length does not match packet length");
    const auto ip = wire::Ipv6Packet::new_checked(bytes);
    if (!ip) return rejected("declared IPv6 length does not match packet length");  // not reached
    const wire::Ipv6Address source = ip->src_addr();
    if (source.is_unspecified() || source.is_loopback() || source.is_multicast()) return bad_source(source);
    if (origin == PacketOrigin::RemotePeer && names_ipv6_host_loopback(source)) return bad_source(source);
    const wire::Ipv6Address destination = ip->dst_addr();
    if (!destination.is_unicast() && !is_mdns(bytes)) return bad_destination(destination);
    if (origin == PacketOrigin::RemotePeer && names_ipv6_host_loopback(destination))
        return bad_destination(destination);
    return ParsedTunnelPacket{source, destination, bytes};
}

// The transport header of an unfragmented packet, with its protocol number.
struct Transport {
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> header;
};

// Nothing when the IP header is unreadable; for an IPv4 fragment the
// protocol without a transport header.
struct Located {
    std::optional<std::uint8_t> protocol;
    std::optional<Transport> transport;
};

Located locate_transport(const ParsedTunnelPacket& packet) {
    const auto bytes = packet.bytes;
    if (packet.source.is_ipv6()) {
        const auto ip = wire::Ipv6Packet::new_checked(bytes);
        if (!ip || ip->version() != kIpv6Version) return {};
        const auto number = wire::ip_protocol_number(ip->next_header());
        return {number, Transport{number, bytes.subspan(protocol::kIpv6HeaderLen)}};
    }
    const auto ip = wire::Ipv4Packet::new_checked(bytes);
    if (!ip || ip->version() != protocol::kIpv4Version) return {};
    const auto number = wire::ip_protocol_number(ip->next_header());
    if (ip->more_frags() || ip->frag_offset() != 0) return {number, std::nullopt};
    return {number, Transport{number, bytes.subspan(ip->header_len())}};
}

std::optional<FlowPorts> transport_ports(const Transport& transport) {
    if (transport.protocol == protocol::kProtoUdp) {
        const auto udp = wire::UdpPacket::new_checked(transport.header);
        if (!udp || udp->len() != transport.header.size()) return std::nullopt;
        return FlowPorts{udp->src_port(), udp->dst_port()};
    }
    if (transport.protocol == protocol::kProtoTcp) {
        const auto tcp = wire::TcpPacket::new_checked(transport.header);
        if (!tcp) return std::nullopt;
        return FlowPorts{tcp->src_port(), tcp->dst_port()};
    }
    return std::nullopt;
}

void put_address(std::span<std::uint8_t> out, const IpAddress& address) {
    out[0] = address.is_ipv4() ? 4 : 6;
    const auto bytes = address.bytes();
    std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
}

}  // namespace

Parsed parse_tunnel_packet(std::span<const std::uint8_t> bytes, std::uint16_t mtu, PacketOrigin origin) {
    if (bytes.size() > mtu)
        return rejected("length " + std::to_string(bytes.size()) + " exceeds MTU " + std::to_string(mtu));
    if (bytes.empty()) return rejected("unknown IP version");
    switch (bytes[0] >> 4) {
        case protocol::kIpv4Version: return parse_ipv4(bytes, origin);
        case kIpv6Version: return parse_ipv6(bytes, origin);
        default: return rejected("unknown IP version");
    }
}

Parsed parse_tunnel_packet(const std::vector<std::uint8_t>& packet, std::uint16_t mtu, PacketOrigin origin) {
    return parse_tunnel_packet(std::span<const std::uint8_t>(packet), mtu, origin);
}

bool names_host_loopback(const IpAddress& address) {
    if (const auto* v4 = address.ipv4()) return is_ipv4_loopback(*v4);
    return names_ipv6_host_loopback(*address.ipv6());
}

bool is_dns_packet(const ParsedTunnelPacket& packet) {
    const auto bytes = packet.bytes;
    if (bytes.empty()) return false;
    std::span<const std::uint8_t> transport;
    if ((bytes[0] >> 4) == protocol::kIpv4Version) {
        const auto ip = wire::Ipv4Packet::new_checked(bytes);
        if (!ip || ip->more_frags() || ip->frag_offset() != 0) return false;
        if (ip->next_header() != wire::IpProtocol::Udp) return false;
        transport = bytes.subspan(ip->header_len());
    } else if ((bytes[0] >> 4) == kIpv6Version) {
        const auto ip = wire::Ipv6Packet::new_checked(bytes);
        if (!ip || ip->next_header() != wire::IpProtocol::Udp) return false;
        transport = bytes.subspan(protocol::kIpv6HeaderLen);
    } else {
        return false;
    }
    // The ports only: a DNS packet with a wrong UDP length is still DNS.
    if (transport.size() < protocol::kUdpHeaderLen) return false;
    return wire::read_u16(transport, 0) == kDnsPort || wire::read_u16(transport, 2) == kDnsPort;
}

FlowKey packet_flow_key(const ParsedTunnelPacket& packet) {
    FlowKey key{packet.source, packet.destination, std::nullopt, std::nullopt};
    const Located located = locate_transport(packet);
    key.protocol = located.protocol;
    if (located.transport) key.ports = transport_ports(*located.transport);
    return key;
}

std::array<std::uint8_t, kFlowKeyBytes> flow_key_bytes(const FlowKey& key) {
    std::array<std::uint8_t, kFlowKeyBytes> out{};
    const std::span<std::uint8_t> bytes(out);
    put_address(bytes.subspan(0, 17), key.source);
    put_address(bytes.subspan(17, 17), key.destination);
    if (key.protocol) {
        out[34] = 1;
        out[35] = *key.protocol;
    }
    if (key.ports) {
        out[36] = 1;
        wire::write_u16(bytes, 37, key.ports->source);
        wire::write_u16(bytes, 39, key.ports->destination);
    }
    return out;
}

}  // namespace korvane::mesh_vpn::service::packets
