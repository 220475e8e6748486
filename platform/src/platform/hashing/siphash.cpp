/*
 * Computes SipHash with a caller-chosen number of rounds and makes the keys for it. One random key
 * is shared by the whole process; a second random value stays in here as a seed, from which each
 * new table's key is derived by hashing a call counter. Both are drawn on first use and then kept.
 */
#include "platform/hashing/siphash.hpp"

#include <atomic>
#include <bit>
#include <random>

namespace korvane::platform::hashing {
namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

// Takes at most 8 bytes, lowest first on any machine: bytes 01 02 give 0x0201, and no bytes give
// 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

SipKey draw_key() {
    std::random_device source;
    SipKey key{};
    for (auto& word : key)
        word = (std::uint64_t{source()} << 32) | source();
    return key;
}

}  // namespace

std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int compression_rounds,
                      int finalization_rounds) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    const auto absorb = [&](std::uint64_t m) {
        s.v3 ^= m;
        for (int i = 0; i < compression_rounds; ++i)
            s.round();
        s.v0 ^= m;
    };
    const std::size_t whole = data.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8)
        absorb(load_le(data.data() + i, 8));
    // This last word is absorbed even with no bytes left over. The 0 to 7 remaining bytes sit low
    // and the length modulo 256 fills the top byte, so "a" and "a" plus a zero byte give different
    // words.
    absorb(load_le(data.data() + whole, data.size() - whole) |
           (std::uint64_t{static_cast<std::uint8_t>(data.size())} << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < finalization_rounds; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

const SipKey& process_hash_key() {
    static const SipKey key = draw_key();
    return key;
}

SipKey fresh_table_key() {
    static const SipKey seed = draw_key();
    static std::atomic<std::uint64_t> calls{0};
    // Relaxed order suffices: callers need only distinct numbers, and no other data is published
    // through the counter.
    const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed);
    SipKey key{};
    for (std::uint64_t half = 0; half < key.size(); ++half) {
        std::array<std::uint8_t, 9> input{};
        for (std::size_t i = 0; i < 8; ++i)
            input[i] = static_cast<std::uint8_t>(call >> (8 * i));
        // Without this ninth byte both halves of the key would be equal.
        input[8] = static_cast<std::uint8_t>(half);
        key[half] = siphash13(seed, input);
    }
    return key;
}

}  // namespace korvane::platform::hashing
