#include "relay/pow/command_policy.hpp"

#include <gtest/gtest.h>

#include "support/pow_printing.hpp"

namespace korvane::relay::pow {
namespace {

// The relay network's built-in proof-of-work settings.
constexpr Difficulty builtin_relay_handshake = normal(1, 8, 1, 8);
constexpr Difficulty builtin_client_handshake = normal(1, 8, 1, 16);

CommandRuleTexts builtin_rules() {
    return {
        {"22", FixedRule{normal(1, 8, 1, 16)}},
        {"23", NoRule{}},
        {"24", FixedRule{normal(1, 8, 1, 12)}},
    };
}

DifficultyPolicy builtin_policy() {
    return *validate_handshake_difficulty(builtin_relay_handshake, builtin_client_handshake, builtin_rules());
}

std::string policy_failure(const Difficulty& relay, const Difficulty& client,
                           const std::optional<CommandRuleTexts>& rules) {
    const auto policy = validate_handshake_difficulty(relay, client, rules);
    if (policy) {
        return "built";
    }
    EXPECT_EQ(policy.error().kind, PowPolicyError::Kind::InvalidPolicy);
    return message(policy.error());
}

TEST(DifficultyPolicyBuild, BuiltInSettings) {
    const auto policy = builtin_policy();
    EXPECT_EQ(policy.relay_handshake, builtin_relay_handshake);
    EXPECT_EQ(policy.client_handshake, builtin_client_handshake);
    ASSERT_EQ(policy.rules.size(), 3u);
    EXPECT_EQ(policy.rules.at(22), DifficultyRule{FixedRule{normal(1, 8, 1, 16)}});
    EXPECT_EQ(policy.rules.at(23), DifficultyRule{NoRule{}});

    EXPECT_TRUE(validate_handshake_difficulty(builtin_relay_handshake, builtin_client_handshake, std::nullopt));
    EXPECT_TRUE(validate_handshake_difficulty(builtin_relay_handshake, builtin_client_handshake, CommandRuleTexts{}));
}

TEST(DifficultyPolicyBuild, RefusalTexts) {
    const Difficulty bad = normal(1, 8, 1, 17);
    const Difficulty good = builtin_client_handshake;
    struct Row {
        const char* name;
        Difficulty relay;
        Difficulty client;
        CommandRuleTexts rules;
        const char* text;
    };
    const Row rows[] = {
        {"relay handshake",
         bad,
         bad,
         {},
         "invalid configured proof-of-work policy: relay handshake difficulty is invalid: "
         "difficulty n_bits is outside the supported range"},
        {"client handshake",
         good,
         express(3, 31),
         {},
         "invalid configured proof-of-work policy: client handshake difficulty is invalid: "
         "express proof-of-work requires the full BLAKE3 output length"},
        {"22 and +22",
         good,
         good,
         {{"22", NoRule{}}, {"+22", DynamicRule{}}},
         "invalid configured proof-of-work policy: command 22 has duplicate configured rules"},
        {"22 and 022",
         good,
         good,
         {{"022", NoRule{}}, {"22", NoRule{}}},
         "invalid configured proof-of-work policy: command 22 has duplicate configured rules"},
        {"-1",
         good,
         good,
         {{"-1", NoRule{}}},
         "invalid configured proof-of-work policy: command key '-1' is not a valid u16"},
        {"22a",
         good,
         good,
         {{"22a", NoRule{}}},
         "invalid configured proof-of-work policy: command key '22a' is not a valid u16"},
        {"65536",
         good,
         good,
         {{"65536", NoRule{}}},
         "invalid configured proof-of-work policy: command key '65536' is not a valid u16"},
        {"empty key",
         good,
         good,
         {{"", NoRule{}}},
         "invalid configured proof-of-work policy: command key '' is not a valid u16"},
        {"lone plus",
         good,
         good,
         {{"+", NoRule{}}},
         "invalid configured proof-of-work policy: command key '+' is not a valid u16"},
        {"space",
         good,
         good,
         {{" 5", NoRule{}}},
         "invalid configured proof-of-work policy: command key ' 5' is not a valid u16"},
        {"fixed rule",
         good,
         good,
         {{"+00024", FixedRule{normal(1, 7, 1, 4)}}},
         "invalid configured proof-of-work policy: command 24 fixed difficulty is invalid: "
         "difficulty m_cost is outside the supported range"},
        // Several bad entries: keys are visited in order, so the report is fixed.
        {"first bad key in key order",
         good,
         good,
         {{"9", FixedRule{bad}}, {"10x", NoRule{}}, {"65535", NoRule{}}},
         "invalid configured proof-of-work policy: command key '10x' is not a valid u16"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(policy_failure(row.relay, row.client, row.rules), row.text);
    }
    EXPECT_EQ(policy_failure(good, good, CommandRuleTexts{{"65535", DynamicRule{}}, {"+0", NoRule{}}}), "built");
}

struct RequirementRow {
    const char* name;
    std::uint16_t command;
    HandshakeRole role;
    std::optional<Difficulty> dynamic;
    std::expected<Difficulty, PowPolicyError> expected;
};

TEST(RequiredDifficulty, HandshakePartRuleAndFloor) {
    auto rules = builtin_rules();
    rules.emplace("1", FixedRule{normal(1, 8, 1, 12, 32, 0)});
    rules.emplace("30", DynamicRule{});
    rules.emplace("31", FixedRule{express(5)});
    rules.emplace("1000", FixedRule{normal(1, 8, 1, 1, 4)});
    const auto policy = *validate_handshake_difficulty(builtin_relay_handshake, builtin_client_handshake, rules);
    const auto unexpected = [](PowPolicyError e) { return std::unexpected(std::move(e)); };

    const RequirementRow rows[] = {
        {"the command's rule is harder than the relay handshake", 1, HandshakeRole::Relay, std::nullopt,
         normal(1, 8, 1, 12, 32, 0)},
        {"client handshake is harder than the command's rule", 1, HandshakeRole::Client, std::nullopt,
         builtin_client_handshake},
        {"handshake without a role, even with a rule", 1, HandshakeRole::NoRole, std::nullopt,
         unexpected(PowPolicyError::handshake_role_required())},
        {"fixed rule", 24, HandshakeRole::NoRole, std::nullopt, normal(1, 8, 1, 12)},
        {"role plays no part beyond command 1", 24, HandshakeRole::Relay, std::nullopt, normal(1, 8, 1, 12)},
        {"None rule", 23, HandshakeRole::NoRole, std::nullopt, express(1)},
        {"no rule", 500, HandshakeRole::NoRole, std::nullopt, express(1)},
        {"dynamic without a supplied difficulty", 30, HandshakeRole::NoRole, std::nullopt, express(1)},
        {"dynamic with one", 30, HandshakeRole::NoRole, normal(2, 8, 1, 9), normal(2, 8, 1, 9)},
        {"supplied difficulty ignored without a dynamic rule", 24, HandshakeRole::NoRole, express(20),
         normal(1, 8, 1, 12)},
        {"dynamic difficulty invalid", 30, HandshakeRole::NoRole, normal(1, 8, 0, 9),
         unexpected(PowPolicyError::invalid_policy(
             "command 30 dynamic difficulty is invalid: difficulty p_cost is outside the supported range"))},
        {"the least normal difficulty replaces an easier-or-equal one, hash length raised", 1000, HandshakeRole::NoRole,
         std::nullopt, normal(1, 8, 1, 1, 32, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(required_difficulty(policy, row.command, row.role, row.dynamic), row.expected);
    }

    auto mixed = builtin_rules();
    mixed.emplace("1", FixedRule{express(5)});
    const auto mixed_policy = *validate_handshake_difficulty(builtin_relay_handshake, builtin_client_handshake, mixed);
    EXPECT_EQ(required_difficulty(mixed_policy, 1, HandshakeRole::Client, std::nullopt).error(),
              PowPolicyError::mode_mismatch());
}

TEST(ClaimedDifficulty, AgainstTheBuiltInClientHandshake) {
    const auto policy = builtin_policy();
    const auto claim = [&](const Difficulty& claimed, std::uint16_t command = 1,
                           HandshakeRole role = HandshakeRole::Client) {
        return check_claimed_difficulty(policy, command, role, std::nullopt, claimed);
    };
    EXPECT_TRUE(claim(normal(1, 8, 1, 16)));
    EXPECT_TRUE(claim(normal(2, 8, 1, 15))) << "work, not n_bits, is compared";
    EXPECT_EQ(claim(normal(1, 8, 1, 16, 16)).error(), PowPolicyError::hash_length_below_minimum(16, 32));
    EXPECT_EQ(claim(normal(1, 8, 1, 15)).error(), PowPolicyError::work_below_minimum(262'144, 524'288));
    EXPECT_EQ(claim(express(32)).error(), PowPolicyError::mode_mismatch());
    EXPECT_EQ(claim(normal(1, 8, 1, 0)).error(),
              PowPolicyError::invalid_claim("difficulty n_bits is outside the supported range"));
    EXPECT_EQ(claim(normal(1, 8, 1, 16), 1, HandshakeRole::NoRole).error(), PowPolicyError::handshake_role_required());

    // Without rule or handshake part the express difficulty of one bit is enough.
    EXPECT_TRUE(claim(express(1), 37, HandshakeRole::NoRole));
    EXPECT_EQ(claim(normal(1, 8, 1, 16), 37, HandshakeRole::NoRole).error(), PowPolicyError::mode_mismatch());
}

TEST(DifficultyToProduce, OwnAssignmentWhenAtLeastAsHard) {
    const auto policy = builtin_policy();
    const auto produce = [&](const Difficulty& own, std::uint16_t command = 1) {
        return difficulty_to_produce(policy, command, HandshakeRole::Client, std::nullopt, own);
    };
    // Equal work (8 * 2^16 = 16 * 2^15): the own difficulty is kept.
    EXPECT_EQ(produce(normal(1, 16, 1, 15)), normal(1, 16, 1, 15));
    EXPECT_EQ(produce(normal(4, 8, 1, 16, 32, 0)), normal(4, 8, 1, 16, 32, 0));
    EXPECT_EQ(produce(normal(1, 8, 1, 3, 4)), builtin_client_handshake);
    EXPECT_EQ(produce(express(30)), builtin_client_handshake) << "another mode: the requirement";
    EXPECT_EQ(produce(express(30), 37), express(30));
    EXPECT_EQ(produce(express(31, 8)).error(),
              PowPolicyError::invalid_claim("express proof-of-work requires the full BLAKE3 output length"));
}

}  // namespace
}  // namespace korvane::relay::pow
