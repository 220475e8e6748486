// Finding and checking proofs of work: a 64-bit nonce counter that makes the
// hash of a block's challenge show the difficulty's leading zero bits.
// Normal mode hashes with Argon2d, express mode with keyed BLAKE3. Mining
// runs on blocking worker threads and stops when its cancellation flag is
// set; verification never fails with an error, it only answers yes or no.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "relay/pow/argon2_hasher.hpp"
#include "relay/pow/challenge.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/pow/nonce_input.hpp"

namespace korvane::relay::pow {

// Why a mining run ended without a proof.
struct MiningError {
    enum class Kind : std::uint8_t {
        NormalModeRequired,       // an express difficulty given to Argon2
        InvalidDifficulty,        // `fault`
        InvalidArgon2Parameters,  // `detail`: libargon2's text
        HashingFailed,            // `detail`: libargon2's text
        Abandoned,
        NonceSpaceExhausted,
    };

    Kind kind;
    DifficultyFault fault = DifficultyFault::TCostRange;
    std::string detail{};

    friend bool operator==(const MiningError&, const MiningError&) = default;
};

std::string message(const MiningError& error);
std::string debug_form(const MiningError& error);

// Leading zero bits of an Argon2 output read as a little-endian number:
// counted from the top bit of the last byte towards the first.
unsigned leading_zero_bits_le(std::span<const std::uint8_t> hash);
// Leading zero bits of a hash read as a big-endian number: from the top bit
// of byte 0 onwards.
unsigned leading_zero_bits_be(std::span<const std::uint8_t> hash);

// One Argon2 mining run or check: the instance, its memory and its input
// buffer, reused for every attempt.
class Argon2ProofContext {
public:
    // `difficulty` must have passed `check_argon2_difficulty`.
    Argon2ProofContext(const Difficulty& difficulty, const PowChallenge& challenge);

    // The hash of one attempt: `hash_len_chars` bytes.
    std::expected<std::span<const std::uint8_t>, MiningError> hash_attempt(std::uint64_t counter);

    bool meets_difficulty(std::span<const std::uint8_t> hash) const;

private:
    Difficulty difficulty_;
    PowChallenge challenge_;
    Argon2Memory memory_;
    NonceInput input_;
    std::array<std::uint8_t, 32> out_{};
};

// The proof checks of a difficulty before any hashing: mode, then bounds.
std::expected<void, MiningError> check_argon2_difficulty(const Difficulty& difficulty);

// Searches from `counter` (updated as it goes, so the caller sees how far a
// failed run got) until a proof is found or the flag is set.
std::expected<std::uint64_t, MiningError> mine_argon2_proof(const Difficulty& difficulty, const PowChallenge& challenge,
                                                            const std::atomic<bool>& cancel, std::uint64_t& counter);

bool verify_argon2_proof(const Difficulty& difficulty, const PowChallenge& challenge, std::uint64_t counter);

// Keyed BLAKE3 of the counter's 8 little-endian bytes under the challenge.
std::array<std::uint8_t, 32> express_proof_hash(const PowChallenge& challenge, std::uint64_t counter);

std::expected<std::uint64_t, MiningError> mine_express_proof(std::uint8_t n_bits, const PowChallenge& challenge,
                                                             std::uint64_t start, const std::atomic<bool>& cancel);

// Mines a proof for `difficulty` from counter 0 in the difficulty's mode.
std::expected<std::uint64_t, MiningError> mine_proof(const Difficulty& difficulty, const PowChallenge& challenge,
                                                     const std::atomic<bool>& cancel);

bool verify_proof_of_work(const PowChallenge& challenge, const Difficulty& difficulty, std::uint64_t counter);

}  // namespace korvane::relay::pow
