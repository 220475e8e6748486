// The Internet checksum (RFC 1071) and the upper-layer pseudo-header sums of
// IPv4 (RFC 9293, section 3.1) and IPv6 (RFC 8200, section 8.1), with the
// per-protocol choice of verifying received and computing emitted checksums
// that every parser and emitter of the stack takes.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/ip_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::tcpip::ip_wire {

enum class ChecksumMode : std::uint8_t { VerifyAndCompute, VerifyOnly, ComputeOnly, Off };

// Received checksums of this protocol are checked.
constexpr bool verifies(ChecksumMode mode) {
    return mode == ChecksumMode::VerifyAndCompute || mode == ChecksumMode::VerifyOnly;
}

// Emitted checksums of this protocol are filled in (else left 0).
constexpr bool computes(ChecksumMode mode) {
    return mode == ChecksumMode::VerifyAndCompute || mode == ChecksumMode::ComputeOnly;
}

struct ChecksumCaps {
    ChecksumMode ipv4 = ChecksumMode::VerifyAndCompute;
    ChecksumMode udp = ChecksumMode::VerifyAndCompute;
    ChecksumMode tcp = ChecksumMode::VerifyAndCompute;
    ChecksumMode icmpv4 = ChecksumMode::VerifyAndCompute;
    ChecksumMode icmpv6 = ChecksumMode::VerifyAndCompute;

    // Every protocol `Off`: nothing is checked or filled in.
    static constexpr ChecksumCaps ignored() {
        return {ChecksumMode::Off, ChecksumMode::Off, ChecksumMode::Off, ChecksumMode::Off, ChecksumMode::Off};
    }
};

// The one's complement sum of `data` as big-endian 16-bit words, an odd last
// byte counting as the high byte of a zero-padded word, folded to 16 bits
// (not complemented).
std::uint16_t internet_checksum(std::span<const std::uint8_t> data);
// The same sum of `from` while copying it to the start of `to` (at least as
// long): one pass over the bytes where a copy and a sum would take two.
std::uint16_t copy_with_checksum(std::span<const std::uint8_t> from, std::span<std::uint8_t> to);
// The same for a destination that another thread reads next (a packet
// handed to the stack's owner): a long copy is written past this core's
// cache, so it neither waits for the reader's lines nor leaves its own in
// the way. Same sum, same bytes copied.
std::uint16_t copy_with_checksum_streamed(std::span<const std::uint8_t> from, std::span<std::uint8_t> to);

// The one's complement sum of two folded sums.
constexpr std::uint16_t combine_checksums(std::uint16_t a, std::uint16_t b) {
    const std::uint32_t sum = std::uint32_t{a} + std::uint32_t{b};
    return static_cast<std::uint16_t>((sum & 0xffff) + (sum >> 16));
}

// The sum of two runs of bytes that follow one another, from the sum of the
// first (`front_len` bytes long) and that of the second taken on its own:
// after an odd first run each byte of the second falls in the other half of
// its word, which swaps the second sum's bytes.
constexpr std::uint16_t append_checksum(std::uint16_t front, std::size_t front_len, std::uint16_t back) {
    const auto swapped = static_cast<std::uint16_t>(back << 8 | back >> 8);
    return combine_checksums(front, front_len % 2 == 0 ? back : swapped);
}

// The folded sum of the pseudo-header: for IPv4 source, destination, the
// protocol and the upper-layer length; for IPv6 the two addresses, the
// 32-bit length and the next header.
std::uint16_t pseudo_header_sum(const Ipv4Address& src, const Ipv4Address& dst, IpProtocol protocol,
                                std::uint32_t length);
std::uint16_t pseudo_header_sum(const Ipv6Address& src, const Ipv6Address& dst, IpProtocol protocol,
                                std::uint32_t length);
// Either of the above; fails a fatal assertion when the families differ.
std::uint16_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, std::uint32_t length);

// A received message verifies when the folded sum of its pseudo-header sum
// and its bytes (checksum field included) is 0xffff.
inline bool checksum_verifies(std::uint16_t pseudo_sum, std::span<const std::uint8_t> message) {
    return combine_checksums(pseudo_sum, internet_checksum(message)) == 0xffff;
}

// The same check finished for a message whose bytes after `head` were summed
// elsewhere, while they were copied (`rest_sum`, as `internet_checksum`
// gives it): `head` is the only part read here.
inline bool checksum_verifies_with_rest(std::uint16_t pseudo_sum, std::span<const std::uint8_t> head,
                                        std::uint16_t rest_sum) {
    return combine_checksums(pseudo_sum, append_checksum(internet_checksum(head), head.size(), rest_sum)) == 0xffff;
}

// The checksum to write into a message whose checksum field is zero.
inline std::uint16_t checksum_for(std::uint16_t pseudo_sum, std::span<const std::uint8_t> message) {
    return static_cast<std::uint16_t>(~combine_checksums(pseudo_sum, internet_checksum(message)));
}

}  // namespace korvane::tcpip::ip_wire
