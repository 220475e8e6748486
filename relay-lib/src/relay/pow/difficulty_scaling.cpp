#include "relay/pow/difficulty_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::relay::pow {

namespace {

// The normal-mode template the scaling fits against: work 16.
constexpr Difficulty unit_normal_template{.express = false};

// Float to u32 the way the fitting search expects: NaN and negatives give 0,
// values past the top give the top.
std::uint32_t saturating_u32(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

// ceil(log2(2^n_bits * multiplier)) within 1..32, computed in doubles and
// clamped before any conversion so that huge multipliers cannot overflow.
std::uint8_t express_n_bits(std::uint8_t base_bits, double multiplier) {
    const double bits = std::ceil(std::log2(std::exp2(base_bits) * multiplier));
    return static_cast<std::uint8_t>(std::clamp(bits, 1.0, 32.0));
}

Difficulty express_with_bits(std::uint8_t n_bits) {
    return Difficulty{.express = true, .n_bits = n_bits};
}

double square(double x) {
    return x * x;
}

struct Candidate {
    std::uint32_t t_cost = 1;
    std::uint32_t m_cost = 8;
    std::uint8_t p_cost = 1;
    std::uint8_t n_bits = 1;
    double cost = std::numeric_limits<double>::infinity();
};

// The lanes for a memory of that many blocks: 2 from 12,288, 4 from 24,576.
std::uint8_t preferred_lanes(double memory) {
    const double rounded = std::round(memory);
    return rounded >= 24'576 ? 4 : rounded >= 12'288 ? 2 : 1;
}

// Searches five n_bits around the preferred one and nine t_cost values around
// the balanced one, taking the first candidate of least cost. The relative
// work error dominates the cost; the other terms only break near-ties.
Difficulty fit_normal(const Difficulty& tmpl, double multiplier) {
    const double target = difficulty_work_f64(tmpl) * multiplier;
    const double preferred_bits = std::clamp(std::max(std::log2(multiplier), 0.0) * 0.25 + 1.0, 1.0, 16.0);
    const int centre_bits = static_cast<int>(std::round(preferred_bits));

    Candidate best;
    for (int i = -2; i <= 2; ++i) {
        const int bits = std::clamp(centre_bits + i, 1, 16);
        const double per_attempt = target / std::exp2(bits);
        if (!(per_attempt >= 8.0)) {
            continue;
        }
        const double memory = std::clamp(std::sqrt(64.0 * per_attempt), 8.0, 32'768.0);
        const double passes = std::max(per_attempt / memory, 1.0);
        const std::uint8_t lanes_wanted = preferred_lanes(memory);
        const auto centre_t = static_cast<std::int64_t>(std::clamp(std::round(passes), 1.0, 10'000.0));

        for (int j = -4; j <= 4; ++j) {
            const auto t = static_cast<std::uint32_t>(std::clamp<std::int64_t>(centre_t + j, 1, 10'000));
            const std::uint32_t each = saturating_u32(std::round(per_attempt / t));
            std::uint32_t m_cost = std::max<std::uint32_t>(each, 8);
            const std::uint8_t lanes = preferred_lanes(each);
            if (m_cost < 8u * lanes) {
                continue;
            }
            m_cost = std::min<std::uint32_t>(m_cost, 32'768);

            const double work = static_cast<double>(t) * m_cost * std::exp2(bits);
            const double cost = std::abs(static_cast<int>(lanes) - static_cast<int>(lanes_wanted)) * 0.002 +
                                (std::abs(std::log(t / passes)) + std::abs(std::log(m_cost / memory))) * 0.01 +
                                (target > 0.0 ? std::abs(work - target) / target * 10'000.0 : 0.0) +
                                square(std::abs(bits - preferred_bits) * 0.0625);
            if (cost < best.cost) {
                best = {t, m_cost, lanes, static_cast<std::uint8_t>(bits), cost};
            }
        }
    }
    return Difficulty{
        .express = false,
        .t_cost = best.t_cost,
        .m_cost = best.m_cost,
        .p_cost = best.p_cost,
        .n_bits = best.n_bits,
        .hash_len_chars = 32,
        .compression_level = 9,
        .compression_type = 0,
    };
}

}  // namespace

Difficulty fit_difficulty(const Difficulty& tmpl, double multiplier) {
    // NaN compares false both ways; treat it like any multiplier below 1.
    const double m = multiplier >= 1.0 ? multiplier : 1.0;
    if (tmpl.express) {
        return express_with_bits(express_n_bits(tmpl.n_bits, m));
    }
    return fit_normal(tmpl, m);
}

Difficulty scale_difficulty(const Difficulty& floor, const Difficulty& base, WorkQuantum quantum,
                            std::uint64_t payload_bytes) {
    const std::uint64_t size = std::max<std::uint64_t>(payload_bytes, 1);
    const std::uint64_t steps = size / quantum.bytes() + (size % quantum.bytes() != 0 ? 1 : 0);
    const auto multiplier = static_cast<double>(steps);

    if (base.express) {
        Difficulty scaled = express_with_bits(express_n_bits(base.n_bits, multiplier));
        if (floor.express) {
            scaled.n_bits = std::max(scaled.n_bits, floor.n_bits);
        }
        return scaled;
    }
    const Difficulty scaled = fit_difficulty(unit_normal_template, difficulty_work_f64(base) * 0.0625 * multiplier);
    if (!floor.express && !(difficulty_work_f64(scaled) > difficulty_work_f64(floor))) {
        return floor;
    }
    return scaled;
}

const Difficulty& max_policy_difficulty() {
    static const Difficulty cap = fit_difficulty(unit_normal_template, 1e12);
    return cap;
}

}  // namespace korvane::relay::pow
