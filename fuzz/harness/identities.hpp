// Fixed relay identities for fuzz targets and their seeds: the key whose
// seed is 32 copies of one byte (as the tests make them).
#pragma once

#include <array>
#include <cstdint>

#include "relay/crypto/identity_key.hpp"

namespace korvane::fuzz {

inline relay::crypto::IdentityKey seeded_identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return relay::crypto::IdentityKey::from_seed(seed);
}

}  // namespace korvane::fuzz
