// IPv6 (RFC 8200) as the stack accepts and emits it: a borrowed view of the
// fixed header that checks lengths first, the parsed `Ipv6Repr` and its
// emitter (traffic class and flow label 0). Extension headers are neither
// parsed nor emitted: the front end lets through only packets whose next
// header is TCP, UDP, ICMP or ICMPv6.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_protocol.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace korvane::tcpip::ip_wire {

class Ipv6Packet {
public:
    // A view once the buffer holds the 40-byte header and the payload its
    // payload-length field announces; bytes after that are not part of it.
    static std::expected<Ipv6Packet, Error> new_checked(std::span<const std::uint8_t> buffer);

    std::uint8_t version() const { return buffer_[0] >> 4; }
    std::uint8_t traffic_class() const;
    std::uint32_t flow_label() const;
    std::uint16_t payload_len() const;
    IpProtocol next_header() const { return ip_protocol_from_number(buffer_[6]); }
    std::uint8_t hop_limit() const { return buffer_[7]; }
    Ipv6Address src_addr() const { return Ipv6Address::from_bytes(buffer_.subspan(8)); }
    Ipv6Address dst_addr() const { return Ipv6Address::from_bytes(buffer_.subspan(24)); }
    std::span<const std::uint8_t> payload() const;

private:
    explicit Ipv6Packet(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}
    std::span<const std::uint8_t> buffer_;
};

struct Ipv6Repr {
    Ipv6Address src_addr;
    Ipv6Address dst_addr;
    IpProtocol next_header = IpProtocol::Tcp;
    // The payload-length field.
    std::size_t payload_len = 0;
    std::uint8_t hop_limit = 64;

    // Version 6; nothing else is checked.
    static std::expected<Ipv6Repr, Error> parse(const Ipv6Packet& packet);
    // The 40 header bytes at the start of `bytes` (at least 40), taken
    // without any check: how ICMPv6 errors quote the packet they answer.
    static Ipv6Repr from_header_bytes(std::span<const std::uint8_t> bytes);

    static constexpr std::size_t header_len() { return protocol::kIpv6HeaderLen; }
    // Writes the 40-byte header at the start of `buffer`, which the caller
    // sized to the header plus the payload.
    void emit(std::span<std::uint8_t> buffer) const;

    friend bool operator==(const Ipv6Repr&, const Ipv6Repr&) = default;
};

}  // namespace korvane::tcpip::ip_wire
