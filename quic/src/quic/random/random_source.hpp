// Where the engine's randomness comes from. Connection ids, reset keys,
// grease values and parameter orders must be unpredictable to peers, so
// production code uses the operating system's cryptographic generator;
// tests hand in a seeded source to get repeatable runs.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::quic {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    std::uint32_t next_u32();
    std::uint64_t next_u64();
    // Uniform in [0, bound); bound must be non-zero.
    std::uint64_t below(std::uint64_t bound);
};

// The operating system's cryptographically secure generator (through
// OpenSSL). A failure to produce random bytes stops the program: carrying
// on with predictable ids or keys is never acceptable.
class SystemRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

// One shared instance; safe to use from any thread.
RandomSource& system_random();

}  // namespace korvane::quic
