// HKDF-SHA256 (RFC 5869) for the relay network's key derivations: payload and
// session encryption keys and session MAC keys.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::relay::crypto {

// Extract (an empty salt is the RFC's all-zero salt) then expand into `out`.
// Returns false only when the expand refuses the output length (more than
// 255 * 32 bytes) or the crypto library fails.
[[nodiscard]] bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace korvane::relay::crypto
