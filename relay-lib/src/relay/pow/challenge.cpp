/*
 * Feeds a block's fields into BLAKE3 to form either the proof-of-work challenge or the circuit
 * block digest. Both begin with a hasher chosen by the difficulty's mode, and both depend on the
 * exact order and width of the fields, so any change to an update call changes the resulting
 * digests.
 */
#include "relay/pow/challenge.hpp"

#include <bit>

namespace korvane::relay::pow {

namespace {

// Least significant byte first on any platform: put_le<5> of 0x0102 feeds 02 01 00 00 00. N may be
// at most 8, as a shift by 64 is undefined.
template <std::size_t N>
void put_le(crypto::Blake3Hasher& hasher, std::uint64_t value) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    hasher.update(bytes);
}

crypto::Blake3Hasher start_hasher(bool express) {
    return express ? express_challenge_hasher() : crypto::Blake3Hasher();
}

void put_with_length(crypto::Blake3Hasher& hasher, std::span<const std::uint8_t> bytes) {
    // The length marks where a field ends: without it, "ab" then "c" would hash like "a" then
    // "bc".
    put_le<8>(hasher, bytes.size());
    hasher.update(bytes);
}

}  // namespace

const crypto::Blake3Hasher& express_challenge_hasher() {
    static const crypto::Blake3Hasher hasher = crypto::Blake3Hasher::derive_key(crypto::labels::kExpressPowContext);
    return hasher;
}

PowChallengeBuilder::PowChallengeBuilder(std::uint64_t index, const Difficulty& difficulty,
                                         std::span<const std::uint8_t> prev_hash, std::int64_t timestamp,
                                         std::span<const std::uint8_t> data, std::string_view pub_key,
                                         std::uint64_t route_count)
    : hasher_(start_hasher(difficulty.express)) {
    // Only the low 5 bytes of the index take part.
    put_le<5>(hasher_, index);
    hasher_.update(difficulty_bytes(difficulty));
    hasher_.update(prev_hash);
    // The timestamp enters as the IEEE 754 bytes of its value as a double.
    put_le<8>(hasher_, std::bit_cast<std::uint64_t>(static_cast<double>(timestamp)));
    hasher_.update(data);
    hasher_.update(pub_key);
    // The count is hashed before any entry and is not compared with the later `add_route_entry`
    // calls; the caller must keep them equal.
    put_le<8>(hasher_, route_count);
}

void PowChallengeBuilder::add_route_entry(std::span<const std::uint8_t> entry) {
    hasher_.update(entry);
}

PowChallenge PowChallengeBuilder::finish() const {
    return hasher_.finalize();
}

CircuitBlockDigest circuit_block_digest(std::uint64_t index, const Difficulty& difficulty,
                                        std::span<const std::uint8_t> prev_hash, std::int64_t timestamp,
                                        std::span<const std::uint8_t> data, std::string_view pub_key) {
    crypto::Blake3Hasher hasher = start_hasher(difficulty.express);
    hasher.update(crypto::labels::kCircuitBlock);
    put_le<8>(hasher, index);
    hasher.update(difficulty_bytes(difficulty));
    put_with_length(hasher, prev_hash);
    // Two's complement bytes, not the double used in the challenge: -1 enters as eight 0xFF bytes.
    put_le<8>(hasher, static_cast<std::uint64_t>(timestamp));
    put_with_length(hasher, data);
    put_with_length(hasher, {reinterpret_cast<const std::uint8_t*>(pub_key.data()), pub_key.size()});
    return hasher.finalize();
}

}  // namespace korvane::relay::pow
