// Test helper: IP packets written byte by byte for the tunnel packet
// checks, including the ones no stack would send (short header lengths,
// options, fragments, wrong length fields), with a right IPv4 header
// checksum unless a test breaks it afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "support/ip_values.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace korvane::test_support {

using PacketBytes = std::vector<std::uint8_t>;

inline void put_u16(PacketBytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// Writes the IPv4 header checksum over the header length of byte 0.
inline void seal_ipv4_checksum(PacketBytes& packet) {
    const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
    put_u16(packet, 10, 0);
    const auto sum = tcpip::ip_wire::internet_checksum(std::span<const std::uint8_t>(packet).first(header));
    put_u16(packet, 10, static_cast<std::uint16_t>(~sum));
}

struct Ipv4Fields {
    std::uint8_t header_words = 5;  // the IHL nibble; words after the fifth are zero options
    std::uint16_t fragment = 0;     // flags and offset (bytes 6-7)
};

// An IPv4 packet around `payload` with total length and checksum filled in.
inline PacketBytes ipv4_packet(std::string_view source, std::string_view destination, std::uint8_t protocol,
                               std::span<const std::uint8_t> payload, Ipv4Fields fields = {}) {
    const std::size_t header = std::size_t{fields.header_words} * 4;
    PacketBytes packet(header + payload.size(), 0);
    packet[0] = static_cast<std::uint8_t>(0x40 | fields.header_words);
    put_u16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    put_u16(packet, 6, fields.fragment);
    packet[8] = 64;
    packet[9] = protocol;
    const auto src = ip(source).to_v4().to_bytes();
    const auto dst = ip(destination).to_v4().to_bytes();
    std::copy(src.begin(), src.end(), packet.begin() + 12);
    std::copy(dst.begin(), dst.end(), packet.begin() + 16);
    std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(header));
    seal_ipv4_checksum(packet);
    return packet;
}

// An IPv6 packet around `payload` with the payload length filled in.
inline PacketBytes ipv6_packet(std::string_view source, std::string_view destination, std::uint8_t next_header,
                               std::span<const std::uint8_t> payload) {
    PacketBytes packet(40 + payload.size(), 0);
    packet[0] = 0x60;
    put_u16(packet, 4, static_cast<std::uint16_t>(payload.size()));
    packet[6] = next_header;
    packet[7] = 64;
    const auto src = ip(source).to_v6().to_bytes();
    const auto dst = ip(destination).to_v6().to_bytes();
    std::copy(src.begin(), src.end(), packet.begin() + 8);
    std::copy(dst.begin(), dst.end(), packet.begin() + 24);
    std::copy(payload.begin(), payload.end(), packet.begin() + 40);
    return packet;
}

// A UDP header and `data_bytes` bytes of data; the length field is the
// datagram's own unless given.
inline PacketBytes udp_datagram(std::uint16_t source_port, std::uint16_t destination_port, std::size_t data_bytes = 4,
                                int length_field = -1) {
    PacketBytes datagram(8 + data_bytes, 0x5a);
    put_u16(datagram, 0, source_port);
    put_u16(datagram, 2, destination_port);
    put_u16(datagram, 4, static_cast<std::uint16_t>(length_field < 0 ? datagram.size() : length_field));
    put_u16(datagram, 6, 0);
    return datagram;
}

// A TCP header of `data_offset` words (the header is at least 20 bytes
// long whatever the field says) and `data_bytes` bytes of data.
inline PacketBytes tcp_segment(std::uint16_t source_port, std::uint16_t destination_port, std::uint8_t data_offset = 5,
                               std::size_t data_bytes = 0) {
    const std::size_t header = std::max<std::size_t>(20, std::size_t{data_offset} * 4);
    PacketBytes segment(header + data_bytes, 0);
    put_u16(segment, 0, source_port);
    put_u16(segment, 2, destination_port);
    segment[12] = static_cast<std::uint8_t>(data_offset << 4);
    segment[13] = 0x10;  // ACK
    return segment;
}

// An IPv6 hop-by-hop options header (8 bytes, padding only) naming
// `next_header`, in front of `rest`.
inline PacketBytes behind_hop_by_hop(std::uint8_t next_header, std::span<const std::uint8_t> rest) {
    PacketBytes out{next_header, 0, 1, 4, 0, 0, 0, 0};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace korvane::test_support
