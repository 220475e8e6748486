#include "tcpip/ip_wire/checksum.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvane::tcpip::ip_wire {

namespace {

// Bytes summed per step of the bulk loop.
constexpr std::size_t kStep = 32;
// Steps between folds of the 64-bit accumulator: each step adds less than
// 2^35, so 2^26 steps stay far below 2^64.
constexpr std::size_t kStepsPerFold = std::size_t{1} << 26;

std::uint16_t fold(std::uint64_t sum) {
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The bulk of the buffer as native-order 32-bit words: the one's complement
// sum does not depend on byte order, so the folded result only needs its two
// bytes swapped on a little-endian machine (RFC 1071, section 2 (B)).
std::uint16_t sum_blocks(const std::uint8_t* p, std::size_t steps) {
    std::uint64_t total = 0;
    while (steps > 0) {
        const std::size_t run = std::min(steps, kStepsPerFold);
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < run; ++i, p += kStep) {
            std::uint32_t words[kStep / 4];
            std::memcpy(words, p, kStep);
            for (std::uint32_t w : words) {
                acc += w;
            }
        }
        total += fold(acc);
        steps -= run;
    }
    const std::uint16_t native = fold(total);
    if constexpr (std::endian::native == std::endian::little) {
        return std::byteswap(native);
    } else {
        return native;
    }
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    const std::size_t steps = data.size() / kStep;
    std::uint64_t sum = steps > 0 ? sum_blocks(data.data(), steps) : 0;
    std::size_t at = steps * kStep;
    for (; at + 1 < data.size(); at += 2) {
        sum += (std::uint32_t{data[at]} << 8) | data[at + 1];
    }
    if (at < data.size()) {
        sum += std::uint32_t{data[at]} << 8;
    }
    return fold(sum);
}

std::uint16_t pseudo_header_sum(const Ipv4Address& src, const Ipv4Address& dst, IpProtocol protocol,
                                std::uint32_t length) {
    std::uint64_t sum = internet_checksum(src.octets());
    sum += internet_checksum(dst.octets());
    sum += ip_protocol_number(protocol);
    sum += (length >> 16) + (length & 0xffff);
    return fold(sum);
}

std::uint16_t pseudo_header_sum(const Ipv6Address& src, const Ipv6Address& dst, IpProtocol protocol,
                                std::uint32_t length) {
    std::uint64_t sum = internet_checksum(src.bytes());
    sum += internet_checksum(dst.bytes());
    sum += (length >> 16) + (length & 0xffff);
    sum += ip_protocol_number(protocol);
    return fold(sum);
}

std::uint16_t pseudo_header_sum(const IpAddress& src, const IpAddress& dst, IpProtocol protocol, std::uint32_t length) {
    if (src.is_ipv4() && dst.is_ipv4()) {
        return pseudo_header_sum(*src.ipv4(), *dst.ipv4(), protocol, length);
    }
    if (src.is_ipv6() && dst.is_ipv6()) {
        return pseudo_header_sum(*src.ipv6(), *dst.ipv6(), protocol, length);
    }
    ip_version_mismatch(src, dst);
}

}  // namespace korvane::tcpip::ip_wire
