// Test helper: public identity texts of fixed test seeds.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "relay/crypto/identity_key.hpp"

namespace korvane::test_support {

inline std::string identity_text_of_seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return relay::crypto::IdentityKey::from_seed(seed).text();
}

}  // namespace korvane::test_support
