#include "relay/pow/difficulty_scaling.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../platform/tests/support/temp_folder.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

constexpr Difficulty unit_template = normal(1, 8, 1, 1, 32, 0);

WorkQuantum quantum(std::uint32_t bytes) {
    return *WorkQuantum::from_bytes(bytes);
}

// The worked figures, one row each: how a base and a payload turn into the
// difficulty a relay demands.
struct ScalingRow {
    const char* name;
    Difficulty floor;
    Difficulty base;
    std::uint32_t quantum;
    std::uint64_t payload;
    Difficulty expected;
};

TEST(ScaleDifficulty, WorkedFigures) {
    const Difficulty normal_floor = normal(3, 64, 2, 5, 20, 4);  // work 6,144
    Difficulty argon_fields_in_express = express(3);
    argon_fields_in_express.t_cost = 5;
    argon_fields_in_express.m_cost = 100;
    argon_fields_in_express.p_cost = 3;
    // Base work 2,048 (n_bits 8, t 1, m 8) in one quantum: target work 2,048.
    // Preferred n_bits 2.75 -> 3; with L = 3 each attempt needs 256 units,
    // balanced at m 128, t 2, which hits 2,048 exactly; L = 1, 2, 4 also hit
    // it exactly but sit further from the balance and from 2.75.
    const Difficulty fitted_2048 = normal(2, 128, 1, 3);
    const ScalingRow rows[] = {
        {"express, 1 byte in one quantum", express(1), express(10), 1024, 1, express(10)},
        {"express, 1,025 bytes: two quanta", express(1), express(10), 1024, 1025, express(11)},
        {"express, 4,096 bytes: four quanta", express(1), express(10), 1024, 4096, express(12)},
        {"express, three quanta round up", express(1), express(10), 1024, 3000, express(12)},
        {"express, n_bits stops at 32", express(1), express(31), 1, 1ull << 40, express(32)},
        {"express, payload 0 counts as 1", express(1), express(10), 1024, 0, express(10)},
        {"express floor above the scaled bits", express(20), express(10), 1024, 1025, express(20)},
        {"normal floor does not bind an express base", normal_floor, express(10), 1024, 1, express(10)},
        {"express base drops its Argon2 fields", express(1), argon_fields_in_express, 1, 4, express(5)},
        {"normal base at or below the floor gives the floor", normal_floor, normal(1, 8, 1, 8), 4096, 1, normal_floor},
        {"normal base above the floor is fitted", normal(1, 8, 1, 1), normal(1, 8, 1, 8), 4096, 1, fitted_2048},
        {"normal base, payload 0 counts as 1", normal(1, 8, 1, 1), normal(1, 8, 1, 8), 4096, 0, fitted_2048},
        {"express floor does not bind a normal base", express(32), normal(1, 8, 1, 8), 4096, 1, fitted_2048},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scale_difficulty(row.floor, row.base, quantum(row.quantum), row.payload), row.expected);
    }
}

TEST(ScaleDifficulty, ZeroQuantumCannotBeMade) {
    EXPECT_FALSE(WorkQuantum::from_bytes(0).has_value());
    EXPECT_EQ(WorkQuantum::from_bytes(1)->bytes(), 1u);
    // The largest quantum makes every payload up to 4 GiB one step.
    EXPECT_EQ(scale_difficulty(express(1), express(9), quantum(0xFFFF'FFFF), 0xFFFF'FFFF), express(9));
    EXPECT_EQ(scale_difficulty(express(1), express(9), quantum(0xFFFF'FFFF), 0x1'0000'0000), express(10));
    // A payload of 2^64 - 1 bytes in 1-byte steps saturates nothing and wraps nothing.
    EXPECT_EQ(scale_difficulty(express(1), express(1), quantum(1), UINT64_MAX), express(32));
}

TEST(FitDifficulty, WorkedFigures) {
    struct Row {
        const char* name;
        Difficulty tmpl;
        double multiplier;
        Difficulty expected;
    };
    const Row rows[] = {
        // N = 16: only L = 1 leaves P >= 8 (P = 8, Q = 22.6, R = 1); t 1, m 8.
        {"unit template times 1", unit_template, 1.0, normal(1, 8, 1, 1)},
        {"a multiplier below 1 counts as 1", unit_template, 0.25, normal(1, 8, 1, 1)},
        {"NaN counts as 1", unit_template, std::nan(""), normal(1, 8, 1, 1)},
        // N = 2,048, see the scaling table.
        {"unit template times 128", unit_template, 128.0, normal(2, 128, 1, 3)},
        // Express: ceil(log2(2^4 * 3)) = 6.
        {"express template", express(4), 3.0, express(6)},
        {"express template caps at 32", express(30), 1e30, express(32)},
        {"express template, infinite multiplier", express(30), INFINITY, express(32)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fit_difficulty(row.tmpl, row.multiplier), row.expected);
    }
}

TEST(FitDifficulty, LargestAdmissibleDifficulty) {
    // Target 1.6e13. Preferred n_bits = log2(1e12) / 4 + 1 = 10.97 -> 11, so
    // L runs 9..13. Every L needs far more than the 32,768 x 10,000 an
    // attempt may cost (at L = 13, P = 1.95e9), so t and m both clamp and
    // e = P / t >= 24,576 asks for 4 lanes. The work error is smallest where
    // 2^L is largest: L = 13, t 10,000 (the first of the clamped t values),
    // m 32,768. Work 10,000 x 32,768 x 2^13.
    const Difficulty& cap = max_policy_difficulty();
    EXPECT_EQ(cap, normal(10'000, 32'768, 4, 13));
    EXPECT_EQ(difficulty_work(cap), Work{2'684'354'560'000});
    EXPECT_TRUE(validate_difficulty(cap).has_value());

    std::vector<const Difficulty*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &max_policy_difficulty(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto* p : seen) {
        EXPECT_EQ(p, &cap);
    }
}

// The fitting search against a separate transcription in Python over a wide
// spread of multipliers: catches slips in rounding, clamping and the
// float-to-integer steps.
TEST(FitDifficulty, AgreesWithIndependentTranscription) {
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> exponent(0.0, 13.0);
    std::vector<double> multipliers{1.0, 1.5, 2.0, 3.0, 7.3, 64.0, 1e3, 4096.5, 1e6, 1e9, 1e12, 1e15};
    for (int i = 0; i < 400; ++i) {
        multipliers.push_back(std::pow(10.0, exponent(rng)));
    }

    const korvane::test_support::TempFolder folder;
    const std::string input_path = (folder.path() / "multipliers.txt").string();
    {
        std::ofstream input(input_path);
        for (const double m : multipliers) {
            char hex[64];
            std::snprintf(hex, sizeof hex, "%a", m);
            input << hex << '\n';
        }
    }
    const std::string command =
        KORVANE_PYTHON " " KORVANE_TEST_DIR "/pow/fit_difficulty_reference.py < '" + input_path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        output.append(buffer, n);
    }
    ASSERT_EQ(::pclose(pipe), 0);

    std::istringstream lines(output);
    for (const double m : multipliers) {
        unsigned t = 0, mem = 0, p = 0, bits = 0;
        ASSERT_TRUE(lines >> t >> mem >> p >> bits) << "reference output ended early";
        SCOPED_TRACE(testing::Message() << "multiplier " << m);
        EXPECT_EQ(fit_difficulty(unit_template, m),
                  normal(t, mem, static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(bits)));
    }
}

}  // namespace
}  // namespace korvane::relay::pow
