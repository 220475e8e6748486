// The version-independent face of the IP layer: `IpRepr` (an IPv4 or IPv6
// header the stack emits or has parsed) and the version dispatch the front
// end sorts raw packets with.
#pragma once

#include "tcpip/ip_wire/ipv4.hpp"
#include "tcpip/ip_wire/ipv6.hpp"

#include <variant>

namespace korvane::tcpip::ip_wire {

class IpRepr {
public:
    IpRepr(Ipv4Repr repr) : repr_(repr) {}
    IpRepr(Ipv6Repr repr) : repr_(repr) {}
    // From two addresses of one family; fails a fatal assertion with "IP
    // version mismatch: src=... dst=..." (debug forms) when they differ.
    IpRepr(const IpAddress& src_addr, const IpAddress& dst_addr, IpProtocol next_header, std::size_t payload_len,
           std::uint8_t hop_limit);

    IpVersion version() const;
    const Ipv4Repr* ipv4() const { return std::get_if<Ipv4Repr>(&repr_); }
    const Ipv6Repr* ipv6() const { return std::get_if<Ipv6Repr>(&repr_); }

    IpAddress src_addr() const;
    IpAddress dst_addr() const;
    IpProtocol next_header() const;
    std::size_t payload_len() const;
    std::uint8_t hop_limit() const;
    // 20 or 40.
    std::size_t header_len() const;
    // Header plus payload.
    std::size_t buffer_len() const { return header_len() + payload_len(); }
    // Writes the header at the start of `buffer` (IPv6 has no header
    // checksum, so `caps` only matters for IPv4).
    void emit(std::span<std::uint8_t> buffer, const ChecksumCaps& caps) const;

    friend bool operator==(const IpRepr&, const IpRepr&) = default;

private:
    std::variant<Ipv4Repr, Ipv6Repr> repr_;
};

// What the fixed header of a raw packet says about it: the version (high
// nibble of byte 0) and the next header (byte 9 of IPv4, byte 6 of IPv6).
struct IpDispatch {
    IpVersion version;
    IpProtocol protocol;

    friend bool operator==(const IpDispatch&, const IpDispatch&) = default;
};

// Error for an empty buffer, a version other than 4 or 6, or a buffer too
// short to hold the next-header byte. Nothing else is checked.
std::expected<IpDispatch, Error> dispatch_ip_packet(std::span<const std::uint8_t> packet);

}  // namespace korvane::tcpip::ip_wire
