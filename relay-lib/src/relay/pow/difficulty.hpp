// The proof-of-work difficulty record: its bounds, its expected work, its
// 13-byte wire form and how two difficulties compare. Everything that mines,
// checks or prices a proof of work starts from here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "relay/pow/policy_error.hpp"

namespace korvane::relay::pow {

inline constexpr Work max_work = ~Work{0};

struct Difficulty {
    bool express = false;                // false: Argon2d proofs; true: BLAKE3 proofs
    std::uint32_t t_cost = 1;            // Argon2 passes
    std::uint32_t m_cost = 8;            // Argon2 memory in 1 KiB blocks
    std::uint8_t p_cost = 1;             // Argon2 lanes
    std::uint8_t n_bits = 1;             // leading zero bits the proof hash must show
    std::uint8_t hash_len_chars = 32;    // proof hash length in bytes
    std::uint8_t compression_level = 0;  // carried only, 0 to 9
    std::uint8_t compression_type = 0;   // carried only, must be 0

    friend bool operator==(const Difficulty&, const Difficulty&) = default;
};

// The least difficulty of a mode: work 2 in express mode, 16 in normal mode.
constexpr Difficulty smallest_difficulty(bool express) {
    return Difficulty{.express = express};
}

// Why a difficulty is out of bounds; the first failing check is reported.
enum class DifficultyFault : std::uint8_t {
    TCostRange,
    PCostRange,
    MCostRange,
    NBitsRange,
    HashLengthRange,
    ExpressHashLength,
    Compression,
};

std::string_view to_string(DifficultyFault fault);

std::expected<void, DifficultyFault> validate_difficulty(const Difficulty& d);

// 2^n_bits, in normal mode times t_cost times m_cost; saturating, never wrapping.
Work difficulty_work(const Difficulty& d);

// The expected work as the nearest double, the unit solve-time estimates use.
double difficulty_work_f64(const Difficulty& d);

inline constexpr std::size_t difficulty_bytes_len = 13;

// t_cost and m_cost little-endian, then p_cost, n_bits, hash_len_chars,
// compression_level, compression_type. The mode travels separately.
std::array<std::uint8_t, difficulty_bytes_len> difficulty_bytes(const Difficulty& d);

// The one-byte mode code of the wire: 0 normal (false), 1 express (true).
enum class PowModeError : std::uint8_t { Unsupported };
std::string_view to_string(PowModeError error);
std::expected<bool, PowModeError> pow_mode_from_code(std::uint8_t code);

// The harder of two same-mode difficulties (the first on equal work), carrying
// the larger of their hash lengths; ModeMismatch when their modes differ.
std::expected<Difficulty, PowPolicyError> harder_difficulty(const Difficulty& a, const Difficulty& b);

}  // namespace korvane::relay::pow
