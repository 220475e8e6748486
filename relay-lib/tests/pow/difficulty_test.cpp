#include "relay/pow/difficulty.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

struct ValidationRow {
    const char* name;
    Difficulty difficulty;
    std::optional<std::string_view> fault;  // nothing: valid
};

Difficulty with(Difficulty d, auto&& change) {
    change(d);
    return d;
}

TEST(DifficultyValidation, BoundsAndFirstFailingCheck) {
    const Difficulty widest = normal(10'000, 96, 12, 16, 4);
    const ValidationRow rows[] = {
        {"normal at every upper bound", widest, std::nullopt},
        {"t_cost 10001", with(widest, [](auto& d) { d.t_cost = 10'001; }),
         "difficulty t_cost is outside the supported range"},
        {"t_cost 0", with(widest, [](auto& d) { d.t_cost = 0; }), "difficulty t_cost is outside the supported range"},
        {"p_cost 13", with(widest, [](auto& d) { d.p_cost = 13; }), "difficulty p_cost is outside the supported range"},
        {"m_cost 95 with 12 lanes", with(widest, [](auto& d) { d.m_cost = 95; }),
         "difficulty m_cost is outside the supported range"},
        {"m_cost 32769", with(widest, [](auto& d) { d.m_cost = 32'769; }),
         "difficulty m_cost is outside the supported range"},
        {"n_bits 17", with(widest, [](auto& d) { d.n_bits = 17; }), "difficulty n_bits is outside the supported range"},
        {"n_bits 0", with(widest, [](auto& d) { d.n_bits = 0; }), "difficulty n_bits is outside the supported range"},
        {"hash length 3", with(widest, [](auto& d) { d.hash_len_chars = 3; }),
         "difficulty hash length is outside the supported range"},
        {"compression level 9", with(widest, [](auto& d) { d.compression_level = 9; }), std::nullopt},
        {"compression level 10", with(widest, [](auto& d) { d.compression_level = 10; }),
         "difficulty compression parameters are unsupported"},
        {"compression type 1", with(widest, [](auto& d) { d.compression_type = 1; }),
         "difficulty compression parameters are unsupported"},
        {"t_cost wins over later faults", normal(0, 0, 0, 0, 0, 10),
         "difficulty t_cost is outside the supported range"},
        {"express ignores Argon2 fields",
         with(express(32),
              [](auto& d) {
                  d.t_cost = 0;
                  d.m_cost = 0;
                  d.p_cost = 200;
              }),
         std::nullopt},
        {"express n_bits 33", express(33), "difficulty n_bits is outside the supported range"},
        {"express hash length 31", express(32, 31), "express proof-of-work requires the full BLAKE3 output length"},
        {"express hash length 33", express(32, 33), "difficulty hash length is outside the supported range"},
        {"express compression level 10", with(express(1), [](auto& d) { d.compression_level = 10; }),
         "difficulty compression parameters are unsupported"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = validate_difficulty(row.difficulty);
        if (row.fault) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(to_string(result.error()), *row.fault);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
}

TEST(DifficultyWork, CountsZeroBitsAndArgon2CostSaturating) {
    EXPECT_EQ(difficulty_work(express(20)), Work{1'048'576});
    EXPECT_EQ(difficulty_work(express(200)), max_work);
    EXPECT_EQ(difficulty_work_f64(express(200)), static_cast<double>(max_work));
    // p_cost does not count.
    EXPECT_EQ(difficulty_work(normal(3, 40, 5, 4)), Work{16 * 3 * 40});
    EXPECT_EQ(difficulty_work(normal(1, 0, 1, 4)), Work{0});
    // 2^127 times anything above 1 saturates instead of wrapping.
    EXPECT_EQ(difficulty_work(normal(2, 8, 1, 127)), max_work);
    EXPECT_EQ(difficulty_work(normal(0xFFFF'FFFF, 0xFFFF'FFFF, 1, 64)), (Work{0xFFFF'FFFF} * 0xFFFF'FFFF) << 64);
}

TEST(DifficultyBytes, LittleEndianCostsThenSingleBytes) {
    Difficulty d = normal(0x0403'0201, 0x0807'0605, 9, 10, 11, 7);
    d.compression_type = 13;
    const std::array<std::uint8_t, 13> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 7, 13};
    EXPECT_EQ(difficulty_bytes(d), expected);
    EXPECT_EQ(difficulty_bytes(express(5)), difficulty_bytes(with(express(5), [](auto& x) { x.express = false; })))
        << "the mode travels separately";
}

TEST(HarderDifficulty, GreaterWorkWithLargerHashLength) {
    const Difficulty easy = normal(1, 8, 1, 4, 32, 1);
    const Difficulty hard = normal(2, 8, 1, 4, 16, 2);
    const Difficulty hard_with_long_hash = with(hard, [](auto& d) { d.hash_len_chars = 32; });
    EXPECT_EQ(harder_difficulty(easy, hard), hard_with_long_hash);
    EXPECT_EQ(harder_difficulty(hard, easy), hard_with_long_hash);

    // Equal work (8 * 2^4 = 16 * 2^3): the first one is kept.
    const Difficulty same_work = normal(1, 16, 1, 3, 8, 5);
    EXPECT_EQ(harder_difficulty(easy, same_work), easy);
    EXPECT_EQ(harder_difficulty(same_work, easy), with(same_work, [](auto& d) { d.hash_len_chars = 32; }));

    EXPECT_EQ(harder_difficulty(easy, express(30)).error(), PowPolicyError::mode_mismatch());
}

}  // namespace
}  // namespace korvane::relay::pow

namespace korvane::relay::pow {
namespace {

TEST(PowModeCode, ZeroNormalOneExpress) {
    EXPECT_EQ(pow_mode_from_code(0), false);
    EXPECT_EQ(pow_mode_from_code(1), true);
    for (const std::uint8_t code : {2, 255}) {
        ASSERT_FALSE(pow_mode_from_code(code).has_value());
        EXPECT_EQ(to_string(pow_mode_from_code(code).error()), "unsupported proof-of-work mode");
    }
}

}  // namespace
}  // namespace korvane::relay::pow
