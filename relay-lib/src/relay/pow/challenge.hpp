// The two 32-byte digests of a routed block's fields. The proof-of-work
// challenge is what a proof of work covers, so that a nonce proves work for
// that block only; the circuit block digest names a block's content without
// its route (circuit set-up and endpoint proofs bind it). Express blocks hash
// with a derived BLAKE3 key, normal blocks with plain BLAKE3, so the mode is
// bound without being hashed. Fed field by field so that owned blocks and
// zero-copy views of received blocks hash the same way.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/domain_labels.hpp"
#include "relay/pow/difficulty.hpp"

namespace korvane::relay::pow {

using PowChallenge = crypto::Blake3Digest;
using CircuitBlockDigest = crypto::Blake3Digest;

// The derive-key hasher of express challenges, built once per process; copy
// it for each use.
const crypto::Blake3Hasher& express_challenge_hasher();

class PowChallengeBuilder {
public:
    // Starts the challenge with every field that comes before the route;
    // the route entries follow through `add_route_entry`, in route order.
    PowChallengeBuilder(std::uint64_t index, const Difficulty& difficulty, std::span<const std::uint8_t> prev_hash,
                        std::int64_t timestamp, std::span<const std::uint8_t> data, std::string_view pub_key,
                        std::uint64_t route_count);

    void add_route_entry(std::span<const std::uint8_t> entry);

    PowChallenge finish() const;

private:
    crypto::Blake3Hasher hasher_;
};

// The label, the whole index, the difficulty bytes, prev_hash, the timestamp
// as a signed integer, data and pub_key, with every byte string behind its
// length (u64, little-endian); the route is not part of it.
CircuitBlockDigest circuit_block_digest(std::uint64_t index, const Difficulty& difficulty,
                                        std::span<const std::uint8_t> prev_hash, std::int64_t timestamp,
                                        std::span<const std::uint8_t> data, std::string_view pub_key);

}  // namespace korvane::relay::pow
