// Display and diagnostic forms of the identity policy error's kinds.
#include "relay/api/identity_policy_error.hpp"

#include <gtest/gtest.h>

#include "support/error_rows.hpp"

namespace korvane::relay::api {
namespace {

using test::above_64;
using test::check;
using test::Row;
using test::two_to_100;

// Each row gives an error, its display text and its diagnostic form. The two differ in how they
// show data: a reason string follows a colon in the display text but is quoted inside parentheses
// in the diagnostic form, and numeric members appear there under their names.
TEST(RelayErrors, IdentityPolicyError) {
    using P = IdentityPolicyError;
    // The work figures are chosen to outgrow 64 bits: above_64 is 2^64 + 5 and two_to_100 is
    // 2^100, so a value narrowed on its way to either text would print other digits. Claimed and
    // required differ within a row, which exposes swapped arguments.
    const Row<P> rows[] = {
        {{P::Disabled{}}, "bandwidth management is disabled", "Disabled"},
        {{P::InvalidAdvertisement{}}, "advertised client bandwidth must be greater than zero", "InvalidAdvertisement"},
        {{P::IdentityCapacityExhausted{}}, "bandwidth identity capacity is exhausted", "IdentityCapacityExhausted"},
        {{P::IdentityNotRegistered{}}, "bandwidth identity is not registered", "IdentityNotRegistered"},
        {{P::ChannelClosed{}}, "bandwidth channel is closed", "ChannelClosed"},
        {{P::InvalidDifficulty{"n_bits 0"}},
         "invalid proof-of-work difficulty: n_bits 0",
         R"(InvalidDifficulty("n_bits 0"))"},
        {{P::ModeMismatch{}}, "proof-of-work mode differs from the bandwidth policy", "ModeMismatch"},
        {{P::Underworked{above_64, two_to_100}},
         "proof-of-work is below bandwidth policy: claimed 18446744073709551621, required "
         "1267650600228229401496703205376",
         "Underworked { claimed: 18446744073709551621, required: 1267650600228229401496703205376 }"},
        {{P::HashLengthBelowPolicy{16, 32}},
         "proof-of-work hash length is below bandwidth policy: claimed 16, required 32",
         "HashLengthBelowPolicy { claimed: 16, required: 32 }"},
        {{P::AssignmentAboveMaximum{two_to_100, 2684354560000}},
         "bandwidth assignment work 1267650600228229401496703205376 exceeds the maximum scaled work 2684354560000",
         "AssignmentAboveMaximum { assigned: 1267650600228229401496703205376, maximum: 2684354560000 }"},
        {{P::StateUnavailable{}}, "bandwidth manager state is unavailable", "StateUnavailable"},
        {{P::InvalidIdentityPolicy{"rate 0"}},
         "invalid identity bandwidth policy: rate 0",
         R"(InvalidIdentityPolicy("rate 0"))"},
        {{P::IdentityPolicyCapacityExhausted{}},
         "identity bandwidth policy capacity is exhausted",
         "IdentityPolicyCapacityExhausted"},
        {{P::UnrepresentableIdentityExpiry{}},
         "identity bandwidth policy expiry cannot be represented by the local clock",
         "UnrepresentableIdentityExpiry"},
    };
    // The table is all that the check receives, so a kind without a row here goes untested by it.
    check(rows);
}

}  // namespace
}  // namespace korvane::relay::api
