// The secure random source for keys, nonces and identifiers outside the crypto
// module (stored secrets, file names, the client sessions' 16-byte values):
// OpenSSL's per-thread CSPRNG.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korvane::relay::crypto {

// Fills the buffer with secure random bytes. A failing generator ends the
// process rather than hand out predictable bytes.
void fill_secure_random(std::span<std::uint8_t> out);

// 16 fresh secure random bytes.
std::array<std::uint8_t, 16> random_16_bytes();

}  // namespace korvane::relay::crypto
