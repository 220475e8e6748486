/*
 * Mines and verifies proofs in two modes, memory-hard Argon2d and keyed BLAKE3. Mining counts
 * upwards from a start value, hashes the challenge with each counter and stops at the first hash
 * with enough leading zero bits; verifying repeats that one hash for a given counter. The modes
 * read the hash in opposite byte orders, so miner and verifier must use the same bit counter.
 * mine_proof and verify_proof_of_work validate the difficulty and then choose the mode; the
 * express functions beneath them do no validation of their own.
 */
#include "relay/pow/proof.hpp"

#include <fmt/format.h>

#include <bit>

#include "platform/diagnostic/debug_form.hpp"

namespace korvane::relay::pow {

namespace {

// The Argon2 salt: the first 16 bytes of the BLAKE3 hash of the input.
std::array<std::uint8_t, 16> attempt_salt(std::span<const std::uint8_t> input) {
    // The span's length of 16 sets how much BLAKE3 output is written. Since the salt derives from
    // the input alone, a verifier can rebuild it from challenge and counter.
    std::array<std::uint8_t, 16> salt{};
    crypto::Blake3Hasher().update(input).finalize(salt);
    return salt;
}

bool abandoned(const std::atomic<bool>& cancel) {
    // The flag is only a request to stop and guards no other data, so relaxed order suffices; a
    // late read costs at most further attempts.
    return cancel.load(std::memory_order_relaxed);
}

}  // namespace

std::string message(const MiningError& error) {
    using Kind = MiningError::Kind;
    switch (error.kind) {
        case Kind::NormalModeRequired: return "Argon2 hashing requires normal proof-of-work mode";
        case Kind::InvalidDifficulty: return std::string(to_string(error.fault));
        case Kind::InvalidArgon2Parameters: return fmt::format("invalid Argon2 parameters: {}", error.detail);
        case Kind::HashingFailed: return fmt::format("Argon2 hashing failed: {}", error.detail);
        case Kind::Abandoned: return "proof-of-work mining was abandoned";
        case Kind::NonceSpaceExhausted: return "proof-of-work nonce space exhausted";
    }
    return {};
}

std::string debug_form(const MiningError& error) {
    namespace diag = platform::diag;
    using Kind = MiningError::Kind;
    switch (error.kind) {
        case Kind::NormalModeRequired: return "NormalModeRequired";
        case Kind::InvalidDifficulty: return diag::tuple("InvalidDifficulty", diag::quoted(to_string(error.fault)));
        case Kind::InvalidArgon2Parameters: return diag::tuple("InvalidArgon2Parameters", diag::quoted(error.detail));
        case Kind::HashingFailed: return diag::tuple("HashingFailed", diag::quoted(error.detail));
        case Kind::Abandoned: return "Abandoned";
        case Kind::NonceSpaceExhausted: return "NonceSpaceExhausted";
    }
    return {};
}

// Treats the hash as a little-endian number, so the last byte is the most significant and the scan
// runs backwards. A hash ending in 10 00 scores 8 + 3 = 11. With all bytes zero the result is
// eight times the length, and an empty span gives 0.
unsigned leading_zero_bits_le(std::span<const std::uint8_t> hash) {
    unsigned zeros = 0;
    for (auto it = hash.rbegin(); it != hash.rend(); ++it) {
        if (*it != 0) {
            return zeros + static_cast<unsigned>(std::countl_zero(*it));
        }
        zeros += 8;
    }
    return zeros;
}

// The big-endian counterpart, scanning from the first byte: a hash starting 00 10 scores 11 here,
// whatever its last bytes are.
unsigned leading_zero_bits_be(std::span<const std::uint8_t> hash) {
    unsigned zeros = 0;
    for (const std::uint8_t byte : hash) {
        if (byte != 0) {
            return zeros + static_cast<unsigned>(std::countl_zero(byte));
        }
        zeros += 8;
    }
    return zeros;
}

std::expected<void, MiningError> check_argon2_difficulty(const Difficulty& difficulty) {
    // The mode is tested first because validate_difficulty accepts express records, whose Argon2
    // fields it never looks at.
    if (difficulty.express) {
        return std::unexpected(MiningError{.kind = MiningError::Kind::NormalModeRequired});
    }
    if (auto valid = validate_difficulty(difficulty); !valid) {
        return std::unexpected(MiningError{.kind = MiningError::Kind::InvalidDifficulty, .fault = valid.error()});
    }
    return {};
}

// The constructor cannot report a bad difficulty, so callers run check_argon2_difficulty first.
// The working memory is sized here once and then reused by each attempt.
Argon2ProofContext::Argon2ProofContext(const Difficulty& difficulty, const PowChallenge& challenge)
    : difficulty_(difficulty),
      challenge_(challenge),
      memory_(Argon2Params{difficulty.t_cost, difficulty.m_cost, difficulty.p_cost}) {}

// The returned span points into out_, so the next attempt overwrites it; use or copy the hash
// before calling again. Input and output buffers are shared between attempts, so one context must
// not hash on two threads at once.
std::expected<std::span<const std::uint8_t>, MiningError> Argon2ProofContext::hash_attempt(std::uint64_t counter) {
    input_.encode(challenge_, counter);
    const auto salt = attempt_salt(input_.bytes());
    // Validation has limited hash_len_chars to 4 to 32. The length is a parameter of Argon2
    // itself, so a shorter hash is not a prefix of a longer one.
    const std::span<std::uint8_t> out{out_.data(), difficulty_.hash_len_chars};
    auto hashed = argon2d_hash(Argon2Params{difficulty_.t_cost, difficulty_.m_cost, difficulty_.p_cost},
                               Argon2Inputs{.password = input_.bytes(), .salt = salt}, memory_, out);
    if (!hashed) {
        return std::unexpected(MiningError{.kind = hashed.error().is_parameter_error()
                                                       ? MiningError::Kind::InvalidArgon2Parameters
                                                       : MiningError::Kind::HashingFailed,
                                           .detail = std::string(hashed.error().text())});
    }
    return out;
}

bool Argon2ProofContext::meets_difficulty(std::span<const std::uint8_t> hash) const {
    // The target is always reachable in principle: the shortest valid hash has 32 bits, while
    // normal mode asks for at most 16.
    return leading_zero_bits_le(hash) >= difficulty_.n_bits;
}

// The counter is both input and output. It gives the first value to try and, on failure, holds the
// value reached, so after Abandoned it names the next untried counter and the search can resume
// there.
std::expected<std::uint64_t, MiningError> mine_argon2_proof(const Difficulty& difficulty, const PowChallenge& challenge,
                                                            const std::atomic<bool>& cancel, std::uint64_t& counter) {
    if (auto valid = check_argon2_difficulty(difficulty); !valid) {
        return std::unexpected(valid.error());
    }
    Argon2ProofContext context(difficulty, challenge);
    while (true) {
        // Polled before each attempt, never during one, so stopping can take as long as one full
        // Argon2 hash.
        if (abandoned(cancel)) {
            return std::unexpected(MiningError{.kind = MiningError::Kind::Abandoned});
        }
        auto hash = context.hash_attempt(counter);
        if (!hash) {
            return std::unexpected(hash.error());
        }
        if (context.meets_difficulty(*hash)) {
            return counter;
        }
        // Tested after the attempt and before the increment, so the largest counter is still tried
        // and the value never wraps to 0 to repeat old work.
        if (counter == UINT64_MAX) {
            return std::unexpected(MiningError{.kind = MiningError::Kind::NonceSpaceExhausted});
        }
        ++counter;
    }
}

bool verify_argon2_proof(const Difficulty& difficulty, const PowChallenge& challenge, std::uint64_t counter) {
    if (!check_argon2_difficulty(difficulty)) {
        return false;
    }
    Argon2ProofContext context(difficulty, challenge);
    // A hashing failure counts as a failed proof; the caller cannot tell it from a hash with too
    // few zero bits.
    const auto hash = context.hash_attempt(counter);
    return hash && context.meets_difficulty(*hash);
}

std::array<std::uint8_t, 32> express_proof_hash(const PowChallenge& challenge, std::uint64_t counter) {
    std::array<std::uint8_t, 8> message{};
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Fixed little-endian order makes the message the same on every host. Unlike the Argon2
        // input it always has 8 bytes, zeros included: counter 258 becomes 02 01 00 00 00 00 00
        // 00.
        message[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    // The challenge serves as the BLAKE3 key and the counter as the message, so they are not added
    // together as in normal mode.
    return crypto::blake3_keyed_hash(challenge, message);
}

std::expected<std::uint64_t, MiningError> mine_express_proof(std::uint8_t n_bits, const PowChallenge& challenge,
                                                             std::uint64_t start, const std::atomic<bool>& cancel) {
    std::uint64_t counter = start;
    while (!abandoned(cancel)) {
        // Each extra bit doubles the expected number of attempts: n_bits 8 needs about 256 hashes.
        // An n_bits of 0 would accept the first counter.
        if (leading_zero_bits_be(express_proof_hash(challenge, counter)) >= n_bits) {
            return counter;
        }
        if (counter == UINT64_MAX) {
            return std::unexpected(MiningError{.kind = MiningError::Kind::NonceSpaceExhausted});
        }
        ++counter;
    }
    return std::unexpected(MiningError{.kind = MiningError::Kind::Abandoned});
}

std::expected<std::uint64_t, MiningError> mine_proof(const Difficulty& difficulty, const PowChallenge& challenge,
                                                     const std::atomic<bool>& cancel) {
    if (auto valid = validate_difficulty(difficulty); !valid) {
        return std::unexpected(MiningError{.kind = MiningError::Kind::InvalidDifficulty, .fault = valid.error()});
    }
    if (difficulty.express) {
        return mine_express_proof(difficulty.n_bits, challenge, 0, cancel);
    }
    // mine_argon2_proof needs a counter it can update; this one is local, so a search abandoned
    // here starts again from 0 next time.
    std::uint64_t counter = 0;
    return mine_argon2_proof(difficulty, challenge, cancel, counter);
}

bool verify_proof_of_work(const PowChallenge& challenge, const Difficulty& difficulty, std::uint64_t counter) {
    // Bounding the difficulty before any hashing also bounds the memory and passes that one
    // verification can cost.
    if (!validate_difficulty(difficulty)) {
        return false;
    }
    if (difficulty.express) {
        return leading_zero_bits_be(express_proof_hash(challenge, counter)) >= difficulty.n_bits;
    }
    return verify_argon2_proof(difficulty, challenge, counter);
}

}  // namespace korvane::relay::pow
