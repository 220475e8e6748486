// UDP datagrams (RFC 768) as the stack's UDP front end reads and writes
// them: a borrowed view of a datagram that checks its length field first,
// and the emitter of a header with the pseudo-header checksum (RFC 768,
// RFC 8200 section 8.1).
#pragma once

#include "tcpip/ip_wire/checksum.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/wire_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace korvane::tcpip::ip_wire {

class UdpPacket {
public:
    // A view once `region` (the IP payload) holds the 8-byte header and a
    // length field of at least 8 and at most the region. Bytes after the
    // length are not part of the datagram.
    static std::expected<UdpPacket, Error> new_checked(std::span<const std::uint8_t> region);

    std::uint16_t src_port() const;
    std::uint16_t dst_port() const;
    // The length field: header and payload.
    std::uint16_t len() const;
    std::uint16_t checksum() const;
    // The bytes between the header and the length field's end.
    std::span<const std::uint8_t> payload() const;

private:
    explicit UdpPacket(std::span<const std::uint8_t> region) : region_(region) {}
    std::span<const std::uint8_t> region_;
};

struct UdpRepr {
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;

    static constexpr std::size_t header_len() { return protocol::kUdpHeaderLen; }
    // Writes the header at the start of `datagram` (the header and the
    // payload already in place after it, at most 65,535 bytes in all) and
    // the checksum over the addresses' pseudo-header and the whole datagram
    // when UDP checksums are computed.
    void emit(std::span<std::uint8_t> datagram, const IpAddress& src_addr, const IpAddress& dst_addr,
              const ChecksumCaps& caps) const;
};

}  // namespace korvane::tcpip::ip_wire
