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

// A manifest of a three-chunk update signed for by `signing`.
inline ArtifactManifestRecord sample_manifest(const relay::crypto::IdentityKey& signing = kSigning) {
    return ArtifactManifestRecord{.transfer_id = filled(7),
                                  .admin_signing_identity = signing.public_key().bytes(),
                                  .helper_challenge = filled(8),
                                  .helper_generation = 4,
                                  .desired_version = {2, 0, 0},
                                  .expected_version = {1, 9, 9},
                                  .platform = 1,
                                  .compressed_size = 100'000,
                                  .uncompressed_size = 250'000,
                                  .chunk_size = 49'152,
                                  .total_chunks = 3,
                                  .compressed_blake3 = filled(9),
                                  .executable_blake3 = filled(10)};
}

}  // namespace korvane::mesh_vpn::management::testing
