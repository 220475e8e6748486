/*
 * Feeds the fields of a proof-of-work challenge to BLAKE3 in a fixed order and reads out the
 * digest. The constructor hashes the fixed fields, then add_route_entry() appends entries in call
 * order, and finish() gives the result. Changing the order of any step changes the digest.
 */
#include "pow/challenge.hpp"

#include <bit>

namespace korvane::relay::pow {

namespace {

// Writes the low N bytes, least significant first, whatever the host's byte order: with N = 5 the
// value 0x0102 becomes 02 01 00 00 00.
template <std::size_t N>
void put_le(blake3_hasher& hasher, std::uint64_t value) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
}

}  // namespace

// The key derivation state is prepared once, on first use, and callers copy it instead of deriving
// it for each challenge.
const blake3_hasher& express_challenge_hasher() {
    static const blake3_hasher hasher = [] {
        blake3_hasher h;
        blake3_hasher_init_derive_key_raw(&h, express_challenge_context.data(),
                                          express_challenge_context.size());
        return h;
    }();
    return hasher;
}

PowChallengeBuilder::PowChallengeBuilder(std::uint64_t index, const Difficulty& difficulty,
                                         std::span<const std::uint8_t> prev_hash,
                                         std::int64_t timestamp, std::span<const std::uint8_t> data,
                                         std::string_view pub_key, std::uint64_t route_count) {
    if (difficulty.express) {
        hasher_ = express_challenge_hasher();
    } else {
        blake3_hasher_init(&hasher_);
    }
    // Only the low 5 bytes of the index take part.
    put_le<5>(hasher_, index);
    const auto diff = difficulty_bytes(difficulty);
    blake3_hasher_update(&hasher_, diff.data(), diff.size());
    blake3_hasher_update(&hasher_, prev_hash.data(), prev_hash.size());
    // The timestamp enters as the IEEE 754 bytes of its value as a double.
    put_le<8>(hasher_, std::bit_cast<std::uint64_t>(static_cast<double>(timestamp)));
    blake3_hasher_update(&hasher_, data.data(), data.size());
    blake3_hasher_update(&hasher_, pub_key.data(), pub_key.size());
    // The count is hashed ahead of the entries, so it must be known before the first one is added.
    put_le<8>(hasher_, route_count);
}

void PowChallengeBuilder::add_route_entry(std::span<const std::uint8_t> entry) {
    blake3_hasher_update(&hasher_, entry.data(), entry.size());
}

// Finalizing leaves the BLAKE3 state untouched, so this can be const and be called again.
PowChallenge PowChallengeBuilder::finish() const {
    PowChallenge out{};
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
}

}  // namespace korvane::relay::pow
