#include "relay/pow/policy_error.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::pow {
namespace {

TEST(PowPolicyError, MessageAndDiagnosticForms) {
    const Work above_64_bits = (Work{1} << 100) + 7;  // 1267650600228229401496703205383
    struct Row {
        PowPolicyError error;
        const char* message;
        const char* debug;
    };
    const Row rows[] = {
        {PowPolicyError::invalid_policy("command key '-1' is not a valid u16"),
         "invalid configured proof-of-work policy: command key '-1' is not a valid u16",
         R"(InvalidPolicy("command key '-1' is not a valid u16"))"},
        {PowPolicyError::invalid_claim("say \"hi\""), "invalid claimed proof-of-work difficulty: say \"hi\"",
         R"(InvalidClaim("say \"hi\""))"},
        {PowPolicyError::handshake_role_required(), "handshake role is required for the handshake command",
         "HandshakeRoleRequired"},
        {PowPolicyError::mode_mismatch(), "proof-of-work mode differs from the required policy", "ModeMismatch"},
        {PowPolicyError::hash_length_below_minimum(16, 32), "claimed proof-of-work hash length 16 is below required 32",
         "HashLengthBelowMinimum { claimed: 16, required: 32 }"},
        {PowPolicyError::work_below_minimum(262'144, 524'288), "claimed proof-of-work 262144 is below required 524288",
         "WorkBelowMinimum { claimed: 262144, required: 524288 }"},
        {PowPolicyError::work_below_minimum(above_64_bits, ~Work{0}),
         "claimed proof-of-work 1267650600228229401496703205383 is below required "
         "340282366920938463463374607431768211455",
         "WorkBelowMinimum { claimed: 1267650600228229401496703205383, required: "
         "340282366920938463463374607431768211455 }"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(message(row.error), row.message);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
}  // namespace korvane::relay::pow
