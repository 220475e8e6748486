#include "tcpip/ip_wire/checksum.hpp"

#include "tcpip/invariant/invariant.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace korvane::tcpip::ip_wire {

namespace {

std::uint16_t fold(std::uint64_t sum) {
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffffffff) + (sum >> 32);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// Adds `word` to `sum`, counting the carry out of 64 bits in `carries`: in
// one's complement arithmetic 2^64 is worth 1.
inline void add_word(std::uint64_t& sum, std::uint64_t& carries, std::uint64_t word) {
    carries += __builtin_add_overflow(sum, word, &sum) ? 1 : 0;
}

// The buffer as native-order 64-bit words, zero-padded at its end: the one's
// complement sum does not depend on byte order, so the folded result only
// needs its two bytes swapped on a little-endian machine (RFC 1071, section
// 2 (B)). With `to`, every byte summed is also copied there.
#if defined(__x86_64__)
// Where the processor has AVX2, the whole 64-byte blocks at the front: each
// 32-bit word is widened into a 64-bit lane and added there, so no carry is
// lost (a lane would need 2^32 blocks to overflow). 2^32 is 1 in one's
// complement arithmetic modulo 2^16 - 1, so the lanes' total folds to the
// same sum as the 64-bit words of the plain loop. Advances `p`, `n` and
// `to` past the blocks summed; the lanes' total goes into `sum` and
// `carries`.
//
// With `kStream` the copy bypasses the cache (`to` 32-byte aligned). Into
// a packet buffer that another core read last and reads next, the plain
// stores of this loop ran at about a fifth of a plain copy's speed, and
// the streamed ones faster than either.
template <bool kCopy, bool kStream = false>
__attribute__((target("avx2"))) void sum_blocks_avx2(const std::uint8_t*& p, std::size_t& n, std::uint8_t*& to,
                                                     std::uint64_t& sum, std::uint64_t& carries) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i low = zero;
    __m256i high = zero;
    for (; n >= 64; n -= 64, p += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        if constexpr (kStream) {
            _mm256_stream_si256(reinterpret_cast<__m256i*>(to), a);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(to + 32), b);
            to += 64;
        } else if constexpr (kCopy) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), b);
            to += 64;
        }
        low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(a, zero));
        high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(a, zero));
        low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(b, zero));
        high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(b, zero));
    }
    if constexpr (kStream) {
        // The streamed stores are seen before anything written after them.
        _mm_sfence();
    }
    alignas(32) std::uint64_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), low);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), high);
    for (const std::uint64_t lane : lanes) {
        add_word(sum, carries, lane);
    }
}

bool has_avx2() {
    // Initialised here too, so a checksum taken while static objects are
    // being built sees the processor's features.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}
#endif

// Below this many bytes the vector set-up costs more than it saves.
constexpr std::size_t kVectorFrom = 128;
// Below this many bytes a streamed copy's fence and split cost more than
// the cache misses it saves.
constexpr std::size_t kStreamFrom = 4096;

template <bool kCopy, bool kStream = false>
std::uint16_t sum_native(const std::uint8_t* p, std::size_t n, std::uint8_t* to) {
    // Four sums (and carry counts) apart, so the additions do not wait on
    // one another.
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
#if defined(__x86_64__)
    if (n >= kVectorFrom && has_avx2()) {
        sum_blocks_avx2<kCopy, kStream>(p, n, to, s2, c2);
    }
#endif
    for (; n >= 32; n -= 32, p += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        if constexpr (kCopy) {
            std::memcpy(to, w, sizeof w);
            to += sizeof w;
        }
        add_word(s0, c0, w[0]);
        add_word(s1, c1, w[1]);
        add_word(s2, c2, w[2]);
        add_word(s3, c3, w[3]);
    }
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if constexpr (kCopy) {
            std::memcpy(to, &w, sizeof w);
            to += sizeof w;
        }
        add_word(s0, c0, w);
    }
    if (n > 0) {
        // Fewer than 8 bytes: fixed-size moves of 4, 2 and 1 rather than a
        // copy of run-time length, which headers of 20 bytes always reach.
        std::uint8_t tail[8] = {};
        std::size_t at = 0;
        const auto move = [&](std::size_t count) {
            std::memcpy(tail + at, p + at, count);
            if constexpr (kCopy) {
                std::memcpy(to + at, p + at, count);
            }
            at += count;
        };
        if (n & 4) {
            move(4);
        }
        if (n & 2) {
            move(2);
        }
        if (n & 1) {
            move(1);
        }
        std::uint64_t w = 0;
        std::memcpy(&w, tail, sizeof w);
        add_word(s1, c1, w);
    }
    std::uint64_t carries = c0 + c1 + c2 + c3;
    std::uint64_t sum = s0;
    add_word(sum, carries, s1);
    add_word(sum, carries, s2);
    add_word(sum, carries, s3);
    // Wrapping here leaves a small sum, which the last carry cannot wrap.
    std::uint64_t last = 0;
    add_word(sum, last, carries);
    const std::uint16_t native = fold(sum + last);
    if constexpr (std::endian::native == std::endian::little) {
        return std::byteswap(native);
    } else {
        return native;
    }
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    return sum_native<false>(data.data(), data.size(), nullptr);
}

std::uint16_t copy_with_checksum(std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    if (to.size() < from.size()) {
        invariant_failed("assertion failed: the copy fits its destination");
    }
    return sum_native<true>(from.data(), from.size(), to.data());
}

std::uint16_t copy_with_checksum_streamed(std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    if (to.size() < from.size()) {
        invariant_failed("assertion failed: the copy fits its destination");
    }
#if defined(__x86_64__)
    if (from.size() >= kStreamFrom && has_avx2()) {
        // The bytes up to the destination's next 32-byte boundary go the
        // ordinary way; an odd count of them puts the rest's bytes in the
        // other half of their words, which `append_checksum` accounts for.
        const std::size_t head = (32 - reinterpret_cast<std::uintptr_t>(to.data()) % 32) % 32;
        const std::uint16_t front = sum_native<true>(from.data(), head, to.data());
        const std::uint16_t back = sum_native<true, true>(from.data() + head, from.size() - head, to.data() + head);
        return append_checksum(front, head, back);
    }
#endif
    return sum_native<true>(from.data(), from.size(), to.data());
}

std::uint16_t pseudo_header_sum(const Ipv4Address& src, const Ipv4Address& dst, IpProtocol protocol,
                                std::uint32_t length) {
    // Each address as two big-endian 16-bit words.
    const auto words = [](const Ipv4Address& address) {
        const auto o = address.octets();
        return std::uint64_t{(std::uint32_t{o[0]} << 8 | o[1]) + (std::uint32_t{o[2]} << 8 | o[3])};
    };
    std::uint64_t sum = words(src) + words(dst);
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
