/*
 * Works on Difficulty values without keeping any state: one path rejects out-of-range records, one
 * turns a record into a 128-bit work number, and one packs it into bytes. Ranking two records
 * rests on the work number, with the hash length settled separately. Work and byte packing do not
 * validate, so they also have to cope with records that validate_difficulty would refuse.
 */
#include "relay/pow/difficulty.hpp"

#include <algorithm>

namespace korvane::relay::pow {

namespace {

// The builtin returns true when the exact product does not fit; the wrapped value left in product
// is then dropped for max_work.
Work saturating_mul(Work a, Work b) {
    Work product = 0;
    return __builtin_mul_overflow(a, b, &product) ? max_work : product;
}

std::expected<void, DifficultyFault> check_compression(const Difficulty& d) {
    if (d.compression_type != 0 || d.compression_level > 9) {
        return std::unexpected(DifficultyFault::Compression);
    }
    return {};
}

std::expected<void, DifficultyFault> check_hash_length(const Difficulty& d) {
    if (d.hash_len_chars < 4 || d.hash_len_chars > 32) {
        return std::unexpected(DifficultyFault::HashLengthRange);
    }
    return {};
}

}  // namespace

std::string_view to_string(DifficultyFault fault) {
    switch (fault) {
        case DifficultyFault::TCostRange: return "difficulty t_cost is outside the supported range";
        case DifficultyFault::PCostRange: return "difficulty p_cost is outside the supported range";
        case DifficultyFault::MCostRange: return "difficulty m_cost is outside the supported range";
        case DifficultyFault::NBitsRange: return "difficulty n_bits is outside the supported range";
        case DifficultyFault::HashLengthRange: return "difficulty hash length is outside the supported range";
        case DifficultyFault::ExpressHashLength: return "express proof-of-work requires the full BLAKE3 output length";
        case DifficultyFault::Compression: return "difficulty compression parameters are unsupported";
    }
    return {};
}

std::expected<void, DifficultyFault> validate_difficulty(const Difficulty& d) {
    if (d.express) {
        // The Argon2 fields play no part in express proofs.
        if (d.n_bits < 1 || d.n_bits > 32) {
            return std::unexpected(DifficultyFault::NBitsRange);
        }
        // The general range is tested before the exact length, so an express record with length 40
        // reports HashLengthRange while one with 16 reports ExpressHashLength.
        if (auto hash = check_hash_length(d); !hash) {
            return hash;
        }
        if (d.hash_len_chars != 32) {
            return std::unexpected(DifficultyFault::ExpressHashLength);
        }
        return check_compression(d);
    }
    if (d.t_cost < 1 || d.t_cost > 10'000) {
        return std::unexpected(DifficultyFault::TCostRange);
    }
    if (d.p_cost < 1 || d.p_cost > 12) {
        return std::unexpected(DifficultyFault::PCostRange);
    }
    // p_cost is already known to be 1 to 12 here, so the lower bound runs from 8 to 96 blocks;
    // four lanes need an m_cost of at least 32.
    if (d.m_cost < 8u * d.p_cost || d.m_cost > 32'768) {
        return std::unexpected(DifficultyFault::MCostRange);
    }
    if (d.n_bits < 1 || d.n_bits > 16) {
        return std::unexpected(DifficultyFault::NBitsRange);
    }
    if (auto hash = check_hash_length(d); !hash) {
        return hash;
    }
    return check_compression(d);
}

Work difficulty_work(const Difficulty& d) {
    // Shifting a 128-bit value by 128 or more is undefined, and an unchecked n_bits can reach 255.
    // In normal mode n_bits 4, t_cost 3 and m_cost 64 give 16 * 3 * 64 = 3072.
    Work work = d.n_bits >= 128 ? max_work : Work{1} << d.n_bits;
    if (!d.express) {
        work = saturating_mul(saturating_mul(work, d.t_cost), d.m_cost);
    }
    return work;
}

double difficulty_work_f64(const Difficulty& d) {
    return static_cast<double>(difficulty_work(d));
}

std::array<std::uint8_t, difficulty_bytes_len> difficulty_bytes(const Difficulty& d) {
    std::array<std::uint8_t, difficulty_bytes_len> out{};
    // Shifting out the low byte first fixes the order whatever the host's endianness: an m_cost of
    // 0x0102 fills bytes 4 to 7 with 02 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(d.t_cost >> (8 * i));
        out[4 + i] = static_cast<std::uint8_t>(d.m_cost >> (8 * i));
    }
    out[8] = d.p_cost;
    out[9] = d.n_bits;
    out[10] = d.hash_len_chars;
    out[11] = d.compression_level;
    out[12] = d.compression_type;
    return out;
}

std::string_view to_string(PowModeError) {
    return "unsupported proof-of-work mode";
}

std::expected<bool, PowModeError> pow_mode_from_code(std::uint8_t code) {
    if (code > 1) {
        return std::unexpected(PowModeError::Unsupported);
    }
    return code == 1;
}

std::expected<Difficulty, PowPolicyError> harder_difficulty(const Difficulty& a, const Difficulty& b) {
    if (a.express != b.express) {
        return std::unexpected(PowPolicyError::mode_mismatch());
    }
    Difficulty harder = difficulty_work(b) > difficulty_work(a) ? b : a;
    // The length is raised apart from the work, so the result can differ from both inputs: work 64
    // with length 16 against work 32 with length 32 yields the first record with length 32.
    harder.hash_len_chars = std::max(a.hash_len_chars, b.hash_len_chars);
    return harder;
}

}  // namespace korvane::relay::pow
