#include "tcpip/ip_wire/ipv6.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/byte_order.hpp"

#include <algorithm>

namespace korvane::tcpip::ip_wire {

using protocol::kIpv6HeaderLen;

std::expected<Ipv6Packet, Error> Ipv6Packet::new_checked(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kIpv6HeaderLen) {
        return std::unexpected(Error{});
    }
    const Ipv6Packet packet(buffer);
    if (buffer.size() < kIpv6HeaderLen + packet.payload_len()) {
        return std::unexpected(Error{});
    }
    return packet;
}

std::uint8_t Ipv6Packet::traffic_class() const {
    return static_cast<std::uint8_t>(read_u16(buffer_, 0) >> 4);
}

std::uint32_t Ipv6Packet::flow_label() const {
    return read_u32(buffer_, 0) & 0x000fffff;
}

std::uint16_t Ipv6Packet::payload_len() const {
    return read_u16(buffer_, 4);
}

std::span<const std::uint8_t> Ipv6Packet::payload() const {
    return buffer_.subspan(kIpv6HeaderLen, payload_len());
}

std::expected<Ipv6Repr, Error> Ipv6Repr::parse(const Ipv6Packet& packet) {
    if (packet.version() != protocol::kIpv6Version) {
        return std::unexpected(Error{});
    }
    return Ipv6Repr{
        .src_addr = packet.src_addr(),
        .dst_addr = packet.dst_addr(),
        .next_header = packet.next_header(),
        .payload_len = packet.payload_len(),
        .hop_limit = packet.hop_limit(),
    };
}

Ipv6Repr Ipv6Repr::from_header_bytes(std::span<const std::uint8_t> bytes) {
    return Ipv6Repr{
        .src_addr = Ipv6Address::from_bytes(bytes.subspan(8)),
        .dst_addr = Ipv6Address::from_bytes(bytes.subspan(24)),
        .next_header = ip_protocol_from_number(bytes[6]),
        .payload_len = read_u16(bytes, 4),
        .hop_limit = bytes[7],
    };
}

void Ipv6Repr::emit(std::span<std::uint8_t> buffer) const {
    if (buffer.size() < kIpv6HeaderLen) {
        invariant_failed("assertion failed: buffer.len() >= IPv6 header length");
    }
    if (payload_len > 0xffff) {
        invariant_failed("assertion failed: IPv6 payload length fits 16 bits");
    }
    const std::span<std::uint8_t> header = buffer.first(kIpv6HeaderLen);
    write_u32(header, 0, std::uint32_t{protocol::kIpv6Version} << 28);
    write_u16(header, 4, static_cast<std::uint16_t>(payload_len));
    header[6] = ip_protocol_number(next_header);
    header[7] = hop_limit;
    std::ranges::copy(src_addr.bytes(), header.begin() + 8);
    std::ranges::copy(dst_addr.bytes(), header.begin() + 24);
}

}  // namespace korvane::tcpip::ip_wire
