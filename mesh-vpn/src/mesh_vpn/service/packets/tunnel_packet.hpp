// The checks every IP packet passes as it crosses the tunnel, in either
// direction: the parse against the packet device's MTU (length, version,
// IPv4 header length, declared length and checksum, IPv6 payload length,
// address rules with the multicast-DNS exception), the DNS mark that puts a
// packet in the outbound queue's DNS class, and the flow key the queue files
// it under. Pure functions over a view of one packet: they read the header
// in place, keep no state and allocate only the text of an error.
//
// The device ingress reads packets from the local packet device; the service
// loop checks every packet of a batch a VPN peer sent. A packet from a peer
// may not name this computer's loopback (127.0.0.0/8, ::1, or an IPv4-mapped
// ::ffff:127.0.0.0/104 or ::ffff:0.0.0.0, which a dual-stack socket also
// sends to loopback): on a gateway such a packet would reach services bound
// to the host's loopback. Packets from the local device may be sent to
// loopback.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::service::packets {

using tcpip::ip_wire::IpAddress;

enum class PacketOrigin : std::uint8_t {
    // Read from this computer's packet device: the TUN device, or the
    // output of the gateway's own stack.
    LocalDevice,
    // Received from a VPN peer over the relay network.
    RemotePeer,
};

// A packet that passed `parse_tunnel_packet`; borrows the packet's bytes.
struct ParsedTunnelPacket {
    IpAddress source;
    IpAddress destination;
    // The whole packet, header included.
    std::span<const std::uint8_t> bytes;

    std::size_t length() const { return bytes.size(); }
};

// The checks in order; the first that fails gives `ServiceError::Packet`
// with its text ("IP packet rejected: ..." when shown):
// 1. more bytes than `mtu`: "length {n} exceeds MTU {mtu}";
// 2. empty, or a version other than 4 and 6: "unknown IP version";
// 3. IPv4: under 20 bytes "IPv4 packet is shorter than its header"; a
//    header length under 20 or over the packet "invalid IPv4 header
//    length"; a total length other than the packet's "declared IPv4 length
//    does not match packet length"; a header checksum that does not verify
//    "invalid IPv4 header checksum";
//    IPv6: under 40 bytes "IPv6 packet is shorter than its header"; a
//    payload length plus 40 other than the packet's "declared IPv6 length
//    does not match packet length";
// 4. a broadcast, multicast, unspecified or loopback source: "invalid
//    source address {address}";
// 5. a multicast, broadcast or unspecified destination, unless the packet
//    is UDP to the multicast-DNS group on port 5353, and from a remote peer
//    a loopback destination: "invalid destination address {address}".
// Time to live, IPv4 options, fragmentation and IPv6 extension headers are
// not examined.
std::expected<ParsedTunnelPacket, errors::ServiceError> parse_tunnel_packet(std::span<const std::uint8_t> bytes,
                                                                            std::uint16_t mtu, PacketOrigin origin);

// The same for an owned packet buffer, which must outlive the result.
std::expected<ParsedTunnelPacket, errors::ServiceError> parse_tunnel_packet(const std::vector<std::uint8_t>& packet,
                                                                            std::uint16_t mtu, PacketOrigin origin);
// The view would outlive a temporary buffer.
std::expected<ParsedTunnelPacket, errors::ServiceError> parse_tunnel_packet(std::vector<std::uint8_t>&& packet,
                                                                            std::uint16_t mtu,
                                                                            PacketOrigin origin) = delete;

// Whether a packet sent to `address` from this host would stay on the
// host's own loopback: 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104 and
// ::ffff:0.0.0.0.
bool names_host_loopback(const IpAddress& address);

// True for an unfragmented UDP packet (IPv4, or IPv6 with UDP right after
// the fixed header) whose source or destination port is 53.
bool is_dns_packet(const ParsedTunnelPacket& packet);

struct FlowPorts {
    std::uint16_t source = 0;
    std::uint16_t destination = 0;
    friend bool operator==(const FlowPorts&, const FlowPorts&) = default;
};

// The flow an outbound packet is queued under. Equal keys have all four
// fields equal; an absent field equals only an absent field.
struct FlowKey {
    IpAddress source;
    IpAddress destination;
    // The IPv4 protocol or the IPv6 next header.
    std::optional<std::uint8_t> protocol;
    // Only for a complete, unfragmented UDP or TCP header.
    std::optional<FlowPorts> ports;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

// The key of a parsed packet; never fails:
// - the protocol is the IPv4 protocol (absent for a header the parse would
//   refuse) or the IPv6 next header, extension headers not followed;
// - an IPv4 fragment (more-fragments flag or an offset) gets no ports;
// - UDP gets ports when the transport holds 8 bytes and the UDP length
//   field equals its size exactly, TCP when the transport holds 20 bytes
//   and its data offset (at least 5) fits; other protocols get none.
FlowKey packet_flow_key(const ParsedTunnelPacket& packet);

// The key as bytes for a keyed hash: equal keys give equal bytes and
// different keys different bytes (each address with its family, each
// optional field with a presence byte, absent fields zero).
inline constexpr std::size_t kFlowKeyBytes = 41;
std::array<std::uint8_t, kFlowKeyBytes> flow_key_bytes(const FlowKey& key);

}  // namespace korvane::mesh_vpn::service::packets
