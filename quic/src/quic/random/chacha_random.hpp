// The seedable generator each connection draws its own random choices from
// (key-phase length, spin bit, skipped packet numbers): the ChaCha20
// keystream under a 32-byte seed with a zero nonce. Seeds come from the
// system generator, or from the test for repeatable runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quic/random/random_source.hpp"

namespace korvane::quic {

class ChaChaRandom final : public RandomSource {
public:
    explicit ChaChaRandom(const std::array<std::uint8_t, 32>& seed);
    ~ChaChaRandom() override;
    ChaChaRandom(const ChaChaRandom&) = delete;
    ChaChaRandom& operator=(const ChaChaRandom&) = delete;

    void fill(std::span<std::uint8_t> out) override;

private:
    // The keystream is made a block of this many bytes at a time and handed
    // out in order, so draws of a few bytes cost a copy, not a cipher call;
    // the bytes drawn are those of the unbuffered stream.
    static constexpr std::size_t kBlockBytes = 256;

    void* ctx_;  // EVP_CIPHER_CTX
    std::array<std::uint8_t, kBlockBytes> block_{};
    std::size_t used_ = kBlockBytes;
};

}  // namespace korvane::quic
