// Why a bandwidth assignment a relay sent was not adopted for an identity:
// it breaks the identity's policy (which is then revoked), it is older than
// the adopted one, it came over a superseded connection, or it could not be
// installed. Raised by the per-relay assignment table; logged and reported
// by its text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "relay/api/identity_policy_error.hpp"

namespace korvane::relay::circuit {

struct AssignmentAdoptionError {
    // The assignment breaks this identity's policy, which is revoked.
    struct OutOfBounds {
        api::IdentityPolicyError error;
    };
    struct Stale {
        std::uint64_t received;
        std::uint64_t adopted;
    };
    struct Superseded {};
    struct Unavailable {
        std::string text;
    };

    using Kind = std::variant<OutOfBounds, Stale, Superseded, Unavailable>;
    Kind kind;
};

std::string to_string(const AssignmentAdoptionError& error);
std::string debug_form(const AssignmentAdoptionError& error);

}  // namespace korvane::relay::circuit
