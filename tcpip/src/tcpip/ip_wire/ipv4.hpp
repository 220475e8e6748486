// IPv4 (RFC 791) as the stack accepts and emits it: a borrowed view with
// field accessors that checks lengths first, the parsed `Ipv4Repr` (options
// skipped, fragments refused) and its emitter (no options, don't-fragment
// set, identification 0).
#pragma once

#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_protocol.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace korvane::tcpip::ip_wire {

class Ipv4Packet {
public:
    // A view once the lengths hold: at least 20 bytes, a header length (IHL
    // x 4) of at least 20 that fits the buffer, a total length at least the
    // header length that fits the buffer. Bytes after the total length are
    // not part of the packet.
    static std::expected<Ipv4Packet, Error> new_checked(std::span<const std::uint8_t> buffer);

    std::uint8_t version() const { return buffer_[0] >> 4; }
    std::size_t header_len() const { return std::size_t{buffer_[0] & 0x0fu} * 4; }
    std::uint8_t dscp() const { return buffer_[1] >> 2; }
    std::uint8_t ecn() const { return buffer_[1] & 0x03; }
    std::uint16_t total_len() const;
    std::uint16_t ident() const;
    bool dont_frag() const;
    bool more_frags() const;
    // The fragment offset field, in units of 8 bytes.
    std::uint16_t frag_offset() const;
    std::uint8_t hop_limit() const { return buffer_[8]; }
    IpProtocol next_header() const { return ip_protocol_from_number(buffer_[9]); }
    std::uint16_t checksum() const;
    Ipv4Address src_addr() const { return Ipv4Address::from_bytes(buffer_.subspan(12)); }
    Ipv4Address dst_addr() const { return Ipv4Address::from_bytes(buffer_.subspan(16)); }
    // Whether the header checksum over the header length verifies.
    bool verify_checksum() const;
    // The bytes between the header length and the total length.
    std::span<const std::uint8_t> payload() const;

private:
    explicit Ipv4Packet(std::span<const std::uint8_t> buffer) : buffer_(buffer) {}
    std::span<const std::uint8_t> buffer_;
};

struct Ipv4Repr {
    Ipv4Address src_addr;
    Ipv4Address dst_addr;
    IpProtocol next_header = IpProtocol::Tcp;
    // Bytes after the header.
    std::size_t payload_len = 0;
    std::uint8_t hop_limit = 64;

    // Version 4, the header checksum when IPv4 checksums are verified, no
    // fragment (more-fragments clear, offset 0); options, DSCP, ECN,
    // identification and the don't-fragment bit are not looked at.
    static std::expected<Ipv4Repr, Error> parse(const Ipv4Packet& packet, const ChecksumCaps& caps);

    static constexpr std::size_t header_len() { return protocol::kIpv4HeaderLen; }
    // Writes the 20-byte header at the start of `buffer`, which the caller
    // sized to the header plus the payload.
    void emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const;

    friend bool operator==(const Ipv4Repr&, const Ipv4Repr&) = default;
};

}  // namespace korvane::tcpip::ip_wire
