// Fixed identities and byte patterns for the management record tests.
#pragma once

#include <array>
#include <cstdint>

#include "mesh_vpn/management/management_records.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::management::testing {

inline relay::crypto::IdentityKey seeded_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return relay::crypto::IdentityKey::from_seed(seed);
}

inline Bytes32 filled(std::uint8_t b) {
    Bytes32 out;
    out.fill(b);
    return out;
}

// The administrator's transport identity, its manifest signing identity and
// the Home host.
inline const relay::crypto::IdentityKey kAdmin = seeded_key(1);
inline const relay::crypto::IdentityKey kSigning = seeded_key(2);
inline const relay::crypto::IdentityKey kHost = seeded_key(3);

}  // namespace korvane::mesh_vpn::management::testing
