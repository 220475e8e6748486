// Whole packets for the tests of the stack's packet formats: hex
// conversion, IP packets built with the stack's own emitters (header, then
// transport message, checksums computed), the parse of a whole packet down
// to its transport message, and the set of every kind of packet the
// emitters produce.
#pragma once

#include "tcpip/ip_wire/icmpv4.hpp"
#include "tcpip/ip_wire/icmpv6.hpp"
#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/tcp.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::tcpip::test {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex);

// The parse of a checked view, or the view's error.
template <typename View, typename Parse>
auto then(const std::expected<View, ip_wire::Error>& view, Parse&& parse) -> decltype(parse(*view)) {
    if (!view) {
        return std::unexpected(view.error());
    }
    return parse(*view);
}
std::string to_hex(std::span<const std::uint8_t> bytes);

Bytes tcp_packet(const ip_wire::IpAddress& src, const ip_wire::IpAddress& dst, const ip_wire::TcpRepr& tcp,
                 std::uint8_t hop_limit = 64);
Bytes icmpv4_packet(const ip_wire::Ipv4Address& src, const ip_wire::Ipv4Address& dst, const ip_wire::Icmpv4Repr& icmp,
                    std::uint8_t hop_limit = 64);
Bytes icmpv6_packet(const ip_wire::Ipv6Address& src, const ip_wire::Ipv6Address& dst, const ip_wire::Icmpv6Repr& icmp,
                    std::uint8_t hop_limit = 64);

// A raw TCP segment: the fixed header with `flags` (byte 13), `options`
// padded with zero bytes to a multiple of 4, and `payload`, with its
// checksum computed for the two addresses. For segments the emitter would
// never write.
Bytes raw_tcp_segment(const ip_wire::IpAddress& src, const ip_wire::IpAddress& dst, std::uint16_t src_port,
                      std::uint16_t dst_port, std::uint8_t flags, std::span<const std::uint8_t> options,
                      std::span<const std::uint8_t> payload = {});
// An IP packet around any payload (protocol `next_header`), header emitted by
// the stack.
Bytes ip_packet(const ip_wire::IpAddress& src, const ip_wire::IpAddress& dst, ip_wire::IpProtocol next_header,
                std::span<const std::uint8_t> payload, std::uint8_t hop_limit = 64);

// A UDP datagram in an IP packet: the header with both ports, the length
// field (8 plus the payload unless given) and the checksum over the
// pseudo-header, then the payload.
Bytes udp_packet(const ip_wire::IpEndpoint& src, const ip_wire::IpEndpoint& dst, std::span<const std::uint8_t> payload,
                 std::optional<std::uint16_t> length_field = std::nullopt);

// A whole packet as the stack's parsers see it: the IP header and, for TCP,
// ICMP and ICMPv6, the transport message (borrowing the packet's bytes).
struct ParsedPacket {
    ip_wire::IpRepr ip;
    std::span<const std::uint8_t> payload;
    std::variant<std::monostate, ip_wire::TcpRepr, ip_wire::Icmpv4Repr, ip_wire::Icmpv6Repr> transport;
};

std::expected<ParsedPacket, ip_wire::Error> parse_packet(std::span<const std::uint8_t> packet,
                                                         const ip_wire::ChecksumCaps& caps = {});

// The bytes after an IPv6 hop-by-hop options header at the start of
// `payload` (length unit 8 bytes, RFC 8200 section 4.3), with the next
// header it names; empty when it does not fit.
struct AfterHopByHop {
    ip_wire::IpProtocol next_header;
    std::span<const std::uint8_t> rest;
};
std::expected<AfterHopByHop, ip_wire::Error> skip_hop_by_hop(std::span<const std::uint8_t> payload);

// Every kind of packet the emitters write: TCP over IPv4 and IPv6 with each
// control and option combination, ICMPv4 echo and errors, ICMPv6 echo,
// errors and MLD. Named for failure messages.
struct NamedPacket {
    std::string name;
    Bytes bytes;
};
std::vector<NamedPacket> emitted_packets();

}  // namespace korvane::tcpip::test
