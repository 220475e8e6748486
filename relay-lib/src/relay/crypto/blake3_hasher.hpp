// BLAKE3 for the relay network: plain hashing (block and command digests),
// keyed hashing (express proof-of-work attempts) and key derivation (the
// express challenge). A thin owner of the official C hasher.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <blake3.h>

namespace korvane::relay::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
public:
    // Plain hashing mode.
    Blake3Hasher();
    // Keyed mode under a 32-byte key.
    static Blake3Hasher keyed(std::span<const std::uint8_t, 32> key);
    // Derive-key mode under a context text (used as raw bytes).
    static Blake3Hasher derive_key(std::string_view context);

    Blake3Hasher& update(std::span<const std::uint8_t> data);
    Blake3Hasher& update(std::string_view text);

    // The default 32-byte output. The hasher stays usable: more input may
    // follow and finalize may be called again.
    Blake3Digest finalize() const;
    // Extended output of any length (the first 32 bytes equal finalize()).
    void finalize(std::span<std::uint8_t> out) const;

private:
    blake3_hasher state_;
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> data);
Blake3Digest blake3_keyed_hash(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace korvane::relay::crypto
