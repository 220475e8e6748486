// Refusals of the bandwidth policy of one identity: a bandwidth assignment
// that is malformed, out of bounds or above the largest admissible work (the
// assignment readers and the client's admission check raise these), and the
// bandwidth manager's own per-identity refusals. Logged and reported by their
// text; an assignment adoption that breaks the policy nests one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "relay/pow/policy_error.hpp"

namespace korvane::relay::api {

struct IdentityPolicyError {
    struct Disabled {};
    struct InvalidAdvertisement {};
    struct IdentityCapacityExhausted {};
    struct IdentityNotRegistered {};
    struct ChannelClosed {};
    struct InvalidDifficulty {
        std::string text;
    };
    struct ModeMismatch {};
    struct Underworked {
        pow::Work claimed;
        pow::Work required;
    };
    struct HashLengthBelowPolicy {
        std::uint8_t claimed;
        std::uint8_t required;
    };
    struct AssignmentAboveMaximum {
        pow::Work assigned;
        pow::Work maximum;
    };
    struct StateUnavailable {};
    struct InvalidIdentityPolicy {
        std::string text;
    };
    struct IdentityPolicyCapacityExhausted {};
    struct UnrepresentableIdentityExpiry {};

    using Kind = std::variant<Disabled, InvalidAdvertisement, IdentityCapacityExhausted, IdentityNotRegistered,
                              ChannelClosed, InvalidDifficulty, ModeMismatch, Underworked, HashLengthBelowPolicy,
                              AssignmentAboveMaximum, StateUnavailable, InvalidIdentityPolicy,
                              IdentityPolicyCapacityExhausted, UnrepresentableIdentityExpiry>;
    Kind kind;
};

std::string to_string(const IdentityPolicyError& error);
std::string debug_form(const IdentityPolicyError& error);

}  // namespace korvane::relay::api
