/*
 * Turns the configured rules into a policy and answers from it what a command requires, what a
 * sender mines and whether a claim is enough. All three answers rest on `required_difficulty`,
 * which takes the handshake part and the command's rule and then applies the floor, so sender and
 * checker reach the same requirement from the same policy, role and dynamic value. Difficulties
 * are validated before their work is compared, and errors distinguish a bad policy from a bad
 * claim.
 */
#include "relay/pow/command_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "relay/protocol/constants.hpp"

namespace korvane::relay::pow {

namespace {

// A command number: an optional '+', then one or more decimal digits, at most
// 65,535. Anything else (empty, a lone '+', a '-', other characters,
// overflow) is not a command number.
std::optional<std::uint16_t> parse_command_key(std::string_view key) {
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
    }
    if (key.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps the value at 65,535 or less before the next
        // multiplication, so the largest intermediate is 655,359 and the 32-bit value cannot wrap
        // however long the key is.
        if (value > 0xFFFF) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<void, PowPolicyError> validate_as_policy(const Difficulty& d, std::string_view what) {
    if (auto valid = validate_difficulty(d); !valid) {
        return std::unexpected(
            PowPolicyError::invalid_policy(fmt::format("{} is invalid: {}", what, to_string(valid.error()))));
    }
    return {};
}

std::expected<void, PowPolicyError> validate_as_claim(const Difficulty& d) {
    if (auto valid = validate_difficulty(d); !valid) {
        return std::unexpected(PowPolicyError::invalid_claim(std::string(to_string(valid.error()))));
    }
    return {};
}

// The requirement before the floor: the handshake part, then the command rule.
std::expected<Difficulty, PowPolicyError> command_requirement(const DifficultyPolicy& policy, std::uint16_t command,
                                                              HandshakeRole role,
                                                              const std::optional<Difficulty>& dynamic) {
    std::optional<Difficulty> handshake;
    // The role matters for the handshake command alone. There NoRole is an error even if the
    // command has a rule of its own; for other commands `handshake` stays empty.
    if (command == protocol::kHandshakeCommand) {
        switch (role) {
            case HandshakeRole::Relay: handshake = policy.relay_handshake; break;
            case HandshakeRole::Client: handshake = policy.client_handshake; break;
            case HandshakeRole::NoRole: return std::unexpected(PowPolicyError::handshake_role_required());
        }
    }
    const auto with_handshake = [&](const Difficulty& rule) -> std::expected<Difficulty, PowPolicyError> {
        return handshake ? harder_difficulty(*handshake, rule) : rule;
    };

    const auto found = policy.rules.find(command);
    if (found != policy.rules.end()) {
        if (const auto* fixed = std::get_if<FixedRule>(&found->second)) {
            return with_handshake(fixed->difficulty);
        }
        // A dynamic rule without a supplied value falls through to the last return, exactly like
        // NoRule or a command that has no entry.
        if (std::holds_alternative<DynamicRule>(found->second) && dynamic) {
            // The dynamic value arrives with each call, so building the policy could not validate
            // it; it is checked here before it is compared with anything.
            if (auto valid = validate_difficulty(*dynamic); !valid) {
                return std::unexpected(PowPolicyError::invalid_policy(
                    fmt::format("command {} dynamic difficulty is invalid: {}", command, to_string(valid.error()))));
            }
            return with_handshake(*dynamic);
        }
    }
    // With neither a handshake part nor a usable rule, the requirement is the smallest express
    // difficulty, so such a command expects express mode.
    return handshake.value_or(smallest_difficulty(true));
}

}  // namespace

std::expected<DifficultyPolicy, PowPolicyError> validate_handshake_difficulty(
    const Difficulty& relay_handshake, const Difficulty& client_handshake,
    const std::optional<CommandRuleTexts>& rules) {
    if (auto valid = validate_as_policy(relay_handshake, "relay handshake difficulty"); !valid) {
        return std::unexpected(valid.error());
    }
    if (auto valid = validate_as_policy(client_handshake, "client handshake difficulty"); !valid) {
        return std::unexpected(valid.error());
    }
    DifficultyPolicy policy{.relay_handshake = relay_handshake, .client_handshake = client_handshake};
    if (!rules) {
        return policy;
    }
    for (const auto& [key, rule] : *rules) {
        const auto command = parse_command_key(key);
        if (!command) {
            return std::unexpected(
                PowPolicyError::invalid_policy(fmt::format("command key '{}' is not a valid u16", key)));
        }
        // Only a fixed rule carries a difficulty that can be checked while the policy is built.
        if (const auto* fixed = std::get_if<FixedRule>(&rule)) {
            if (auto valid =
                    validate_as_policy(fixed->difficulty, fmt::format("command {} fixed difficulty", *command));
                !valid) {
                return std::unexpected(valid.error());
            }
        }
        // Keys are unique as text but not as numbers: "7", "+7" and "007" all parse to 7, so the
        // second of them fails here instead of being dropped silently.
        if (!policy.rules.emplace(*command, rule).second) {
            return std::unexpected(
                PowPolicyError::invalid_policy(fmt::format("command {} has duplicate configured rules", *command)));
        }
    }
    return policy;
}

std::expected<Difficulty, PowPolicyError> required_difficulty(const DifficultyPolicy& policy, std::uint16_t command,
                                                              HandshakeRole role,
                                                              const std::optional<Difficulty>& dynamic) {
    auto requirement = command_requirement(policy, command, role, dynamic);
    if (!requirement) {
        return requirement;
    }
    // The floor is taken in the requirement's own mode, so raising a requirement to it never
    // switches between express and normal. On equal work the floor value is used.
    const Difficulty least = smallest_difficulty(requirement->express);
    Difficulty required = difficulty_work(*requirement) > difficulty_work(least) ? *requirement : least;
    // Valid difficulties never exceed 32, so every requirement asks for a full
    // 32-byte proof hash.
    required.hash_len_chars = std::max<std::uint8_t>(required.hash_len_chars, 32);
    return required;
}

std::expected<Difficulty, PowPolicyError> difficulty_to_produce(const DifficultyPolicy& policy, std::uint16_t command,
                                                                HandshakeRole role,
                                                                const std::optional<Difficulty>& dynamic,
                                                                const Difficulty& own) {
    if (auto valid = validate_as_claim(own); !valid) {
        return std::unexpected(valid.error());
    }
    auto required = required_difficulty(policy, command, role, dynamic);
    // A sender's own difficulty in the other mode is set aside however hard it is, because
    // `check_claimed_difficulty` refuses a claim whose mode differs from the requirement.
    if (!required || own.express != required->express) {
        return required;
    }
    return harder_difficulty(own, *required);
}

std::expected<void, PowPolicyError> check_claimed_difficulty(const DifficultyPolicy& policy, std::uint16_t command,
                                                             HandshakeRole role,
                                                             const std::optional<Difficulty>& dynamic,
                                                             const Difficulty& claimed) {
    // The claim is validated first, so a malformed one is reported as such even when the policy
    // lookup would fail too.
    if (auto valid = validate_as_claim(claimed); !valid) {
        return valid;
    }
    const auto required = required_difficulty(policy, command, role, dynamic);
    if (!required) {
        return std::unexpected(required.error());
    }
    if (claimed.express != required->express) {
        return std::unexpected(PowPolicyError::mode_mismatch());
    }
    // Checked apart from work: the required length is at least 32, so a claim of 31 is refused
    // here whatever its work.
    if (claimed.hash_len_chars < required->hash_len_chars) {
        return std::unexpected(
            PowPolicyError::hash_length_below_minimum(claimed.hash_len_chars, required->hash_len_chars));
    }
    const Work claimed_work = difficulty_work(claimed);
    const Work required_work = difficulty_work(*required);
    // Equal work passes, so a sender that mines exactly the requirement is accepted.
    if (claimed_work < required_work) {
        return std::unexpected(PowPolicyError::work_below_minimum(claimed_work, required_work));
    }
    return {};
}

}  // namespace korvane::relay::pow
