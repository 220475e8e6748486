#include "tcpip/ip_wire/ipv4.hpp"

#include "tcpip/invariant/invariant.hpp"
#include "tcpip/ip_wire/byte_order.hpp"

#include <algorithm>

namespace korvane::tcpip::ip_wire {

using protocol::kIpv4HeaderLen;

std::expected<Ipv4Packet, Error> Ipv4Packet::new_checked(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kIpv4HeaderLen) {
        return std::unexpected(Error{});
    }
    const Ipv4Packet packet(buffer);
    // An IHL below 5 would put the payload inside the fixed header.
    if (packet.header_len() < kIpv4HeaderLen || buffer.size() < packet.header_len()) {
        return std::unexpected(Error{});
    }
    if (packet.total_len() < packet.header_len() || buffer.size() < packet.total_len()) {
        return std::unexpected(Error{});
    }
    return packet;
}

std::uint16_t Ipv4Packet::total_len() const {
    return read_u16(buffer_, 2);
}

std::uint16_t Ipv4Packet::ident() const {
    return read_u16(buffer_, 4);
}

bool Ipv4Packet::dont_frag() const {
    return (read_u16(buffer_, 6) & protocol::kIpv4DontFragment) != 0;
}

bool Ipv4Packet::more_frags() const {
    return (read_u16(buffer_, 6) & protocol::kIpv4MoreFragments) != 0;
}

std::uint16_t Ipv4Packet::frag_offset() const {
    return read_u16(buffer_, 6) & protocol::kIpv4FragmentOffsetMask;
}

std::uint16_t Ipv4Packet::checksum() const {
    return read_u16(buffer_, 10);
}

bool Ipv4Packet::verify_checksum() const {
    return internet_checksum(buffer_.first(header_len())) == 0xffff;
}

std::span<const std::uint8_t> Ipv4Packet::payload() const {
    return buffer_.subspan(header_len(), total_len() - header_len());
}

std::expected<Ipv4Repr, Error> Ipv4Repr::parse(const Ipv4Packet& packet, const ChecksumCaps& caps) {
    if (packet.version() != protocol::kIpv4Version) {
        return std::unexpected(Error{});
    }
    if (verifies(caps.ipv4) && !packet.verify_checksum()) {
        return std::unexpected(Error{});
    }
    // The stack has no reassembly: every fragment is refused.
    if (packet.more_frags() || packet.frag_offset() != 0) {
        return std::unexpected(Error{});
    }
    return Ipv4Repr{
        .src_addr = packet.src_addr(),
        .dst_addr = packet.dst_addr(),
        .next_header = packet.next_header(),
        .payload_len = packet.total_len() - packet.header_len(),
        .hop_limit = packet.hop_limit(),
    };
}

void Ipv4Repr::emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const {
    if (buffer.size() < kIpv4HeaderLen) {
        invariant_failed("assertion failed: buffer.len() >= IPv4 header length");
    }
    if (payload_len > 0xffff - kIpv4HeaderLen) {
        invariant_failed("assertion failed: IPv4 total length fits 16 bits");
    }
    const std::span<std::uint8_t> header = buffer.first(kIpv4HeaderLen);
    header[0] = (protocol::kIpv4Version << 4) | (kIpv4HeaderLen / 4);
    header[1] = 0;
    write_u16(header, 2, static_cast<std::uint16_t>(payload_len + kIpv4HeaderLen));
    write_u16(header, 4, 0);
    write_u16(header, 6, protocol::kIpv4DontFragment);
    header[8] = hop_limit;
    header[9] = ip_protocol_number(next_header);
    write_u16(header, 10, 0);
    std::ranges::copy(src_addr.octets(), header.begin() + 12);
    std::ranges::copy(dst_addr.octets(), header.begin() + 16);
    if (computes(caps.ipv4)) {
        write_u16(header, 10, static_cast<std::uint16_t>(~internet_checksum(header)));
    }
}

}  // namespace korvane::tcpip::ip_wire
