/*
 * Derives integers and bounded draws from whatever bytes the virtual fill supplies, and implements
 * fill on OpenSSL's RAND_bytes behind one shared instance.
 */
#include "quic/random/random_source.hpp"

#include <openssl/rand.h>

#include <climits>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

std::uint32_t RandomSource::next_u32() {
    std::uint8_t b[4];
    fill(b);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint64_t RandomSource::next_u64() {
    return std::uint64_t{next_u32()} << 32 | next_u32();
}

std::uint64_t RandomSource::below(std::uint64_t bound) {
    // Rejection sampling keeps the draw uniform.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    for (;;) {
        const std::uint64_t x = next_u64();
        // limit is a multiple of bound, so below it each remainder is equally frequent. For bound
        // 10 only the top six values are drawn again.
        if (x < limit) {
            return x % bound;
        }
    }
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
    if (out.empty()) {
        return;
    }
    // RAND_bytes takes an int length, so the size is checked before the cast.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        invariant_failed("the system random generator failed");
    }
}

RandomSource& system_random() {
    static SystemRandom instance;
    return instance;
}

}  // namespace korvane::quic
