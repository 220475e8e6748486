// The per-command proof-of-work policy of the relay network settings: which
// difficulty a command requires, which difficulty a sender mines, and whether
// a received proof's claimed difficulty is enough. Built once from the
// settings; every check afterwards is a pure function of the policy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "relay/pow/difficulty.hpp"

namespace korvane::relay::pow {

// What one command requires: a fixed difficulty, the dynamic difficulty the
// caller supplies, or nothing beyond the handshake part and the floor.
struct FixedRule {
    Difficulty difficulty;
    friend bool operator==(const FixedRule&, const FixedRule&) = default;
};
struct DynamicRule {
    friend bool operator==(const DynamicRule&, const DynamicRule&) = default;
};
struct NoRule {
    friend bool operator==(const NoRule&, const NoRule&) = default;
};
using DifficultyRule = std::variant<FixedRule, DynamicRule, NoRule>;

// Command rules as written in the settings, keyed by the command number's text.
using CommandRuleTexts = std::map<std::string, DifficultyRule>;

struct DifficultyPolicy {
    Difficulty relay_handshake;
    Difficulty client_handshake;
    std::map<std::uint16_t, DifficultyRule> rules{};
};

enum class HandshakeRole : std::uint8_t { Relay, Client, NoRole };

// Validates both handshake difficulties and every command rule; a policy is
// built whole or not at all. Rules are visited in key order, so with several
// bad entries the same one is always reported.
std::expected<DifficultyPolicy, PowPolicyError> validate_handshake_difficulty(
    const Difficulty& relay_handshake, const Difficulty& client_handshake,
    const std::optional<CommandRuleTexts>& rules);

std::expected<Difficulty, PowPolicyError> required_difficulty(const DifficultyPolicy& policy, std::uint16_t command,
                                                              HandshakeRole role,
                                                              const std::optional<Difficulty>& dynamic);

// What a sender mines: its own assigned difficulty when that is at least as
// hard as the requirement in the same mode, otherwise the requirement.
std::expected<Difficulty, PowPolicyError> difficulty_to_produce(const DifficultyPolicy& policy, std::uint16_t command,
                                                                HandshakeRole role,
                                                                const std::optional<Difficulty>& dynamic,
                                                                const Difficulty& own);

std::expected<void, PowPolicyError> check_claimed_difficulty(const DifficultyPolicy& policy, std::uint16_t command,
                                                             HandshakeRole role,
                                                             const std::optional<Difficulty>& dynamic,
                                                             const Difficulty& claimed);

}  // namespace korvane::relay::pow
