// Display and diagnostic forms of the relay error kinds, one table per type.
#include "relay/circuit/delivery_cost.hpp"
#include "relay/circuit/reply_expectation.hpp"
#include "relay/circuit/session_route_error.hpp"
#include "relay/errors/bandwidth_errors.hpp"
#include "relay/errors/mailbox_error.hpp"
#include "relay/transport/receive_admission_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::relay;

// 2^64 + 5 and 2^100: work values that only fit in 128 bits.
const Work above_64 = (Work{1} << 64) + 5;
// Work{1} makes this a 128-bit shift; a plain int can't be shifted by 100.
const Work two_to_100 = Work{1} << 100;

// One error with the two texts expected of it. The views point at string literals, which outlive
// the tables.
template <typename Error>
struct Row {
    Error error;
    std::string_view display;
    std::string_view debug;
};

// Error and N are deduced from the array, so a table can grow with no count to update. The
// unqualified to_string and debug_form are also looked up in the error's own namespace, which lets
// one template serve the relay, circuit and transport types.
template <typename Error, std::size_t N>
void check(const Row<Error> (&rows)[N]) {
    // EXPECT, not ASSERT, so one wrong text doesn't keep the remaining rows from being checked.
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

TEST(RelayErrors, IdentityPolicyError) {
    using P = IdentityPolicyError;
    // The debug form follows the shape of the alternative: a bare name without data, the name with
    // a quoted string in parentheses for a single text, and named fields in braces for several
    // values. In the Underworked row both numbers need more than 64 bits: a formatter that kept
    // only the low 64 would print 5 and 0. Argument order matters in the paired rows, as claimed
    // comes before required and assigned before maximum.
    const Row<P> rows[] = {
        {{P::Disabled{}}, "bandwidth management is disabled", "Disabled"},
        {{P::InvalidAdvertisement{}}, "advertised client bandwidth must be greater than zero", "InvalidAdvertisement"},
        {{P::IdentityCapacityExhausted{}}, "bandwidth identity capacity is exhausted", "IdentityCapacityExhausted"},
        {{P::IdentityNotRegistered{}}, "bandwidth identity is not registered", "IdentityNotRegistered"},
        {{P::ChannelClosed{}}, "bandwidth channel is closed", "ChannelClosed"},
        {{P::InvalidDifficulty{"n_bits 0"}}, "invalid proof-of-work difficulty: n_bits 0",
         R"(InvalidDifficulty("n_bits 0"))"},
        {{P::ModeMismatch{}}, "proof-of-work mode differs from the bandwidth policy", "ModeMismatch"},
        {{P::Underworked{above_64, two_to_100}},
         "proof-of-work is below bandwidth policy: claimed 18446744073709551621, required 1267650600228229401496703205376",
         "Underworked { claimed: 18446744073709551621, required: 1267650600228229401496703205376 }"},
        {{P::HashLengthBelowPolicy{16, 32}},
         "proof-of-work hash length is below bandwidth policy: claimed 16, required 32",
         "HashLengthBelowPolicy { claimed: 16, required: 32 }"},
        {{P::AssignmentAboveMaximum{two_to_100, 2684354560000}},
         "bandwidth assignment work 1267650600228229401496703205376 exceeds the maximum scaled work 2684354560000",
         "AssignmentAboveMaximum { assigned: 1267650600228229401496703205376, maximum: 2684354560000 }"},
        {{P::StateUnavailable{}}, "bandwidth manager state is unavailable", "StateUnavailable"},
        {{P::InvalidIdentityPolicy{"rate 0"}}, "invalid identity bandwidth policy: rate 0",
         R"(InvalidIdentityPolicy("rate 0"))"},
        {{P::IdentityPolicyCapacityExhausted{}}, "identity bandwidth policy capacity is exhausted",
         "IdentityPolicyCapacityExhausted"},
        {{P::UnrepresentableIdentityExpiry{}},
         "identity bandwidth policy expiry cannot be represented by the local clock",
         "UnrepresentableIdentityExpiry"},
    };
    check(rows);
}

TEST(RelayErrors, AssignmentAdoptionError) {
    using A = AssignmentAdoptionError;
    // OutOfBounds carries a whole IdentityPolicyError, and both forms nest: the display text ends
    // with the inner display after a colon, the debug form puts the inner debug form in
    // parentheses. The second row repeats this with an inner error that has fields, one of them
    // above 64 bits. Stale takes the received generation first, then the adopted one, so {4, 7}
    // reads as 4 preceding 7.
    const Row<A> rows[] = {
        {{A::OutOfBounds{{IdentityPolicyError::ModeMismatch{}}}},
         "assignment is outside the authenticated bounds; this identity's policy was revoked: proof-of-work mode differs from the bandwidth policy",
         "OutOfBounds(ModeMismatch)"},
        {{A::OutOfBounds{{IdentityPolicyError::Underworked{above_64, 7}}}},
         "assignment is outside the authenticated bounds; this identity's policy was revoked: proof-of-work is below bandwidth policy: claimed 18446744073709551621, required 7",
         "OutOfBounds(Underworked { claimed: 18446744073709551621, required: 7 })"},
        {{A::Stale{4, 7}}, "assignment generation 4 precedes adopted generation 7",
         "Stale { received: 4, adopted: 7 }"},
        {{A::Superseded{}}, "assignment belongs to a connection superseded by a newer one", "Superseded"},
        {{A::Unavailable{"per-identity difficulty capacity for this relay is exhausted"}},
         "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted",
         R"(Unavailable("per-identity difficulty capacity for this relay is exhausted"))"},
    };
    check(rows);
}

TEST(RelayErrors, SessionRouteError) {
    using circuit::SessionRouteError;
    using K = SessionRouteError::Kind;
    // Here the error is a kind with a text beside it, empty in the rows that use {}.
    // no_verified_route sets kind and text together; its text is the whole display form, with no
    // prefix, and appears quoted in the debug form.
    const Row<SessionRouteError> rows[] = {
        {{K::IdentityNotRegistered, {}}, "route identity is not registered", "IdentityNotRegistered"},
        {{K::PayloadSizeOverflow, {}}, "payload size overflow", "PayloadSizeOverflow"},
        {SessionRouteError::no_verified_route("no verified circuit to target"), "no verified circuit to target",
         R"(NoVerifiedRoute("no verified circuit to target"))"},
        {{K::FirstHopUnknown, {}}, "session circuit first hop is unavailable", "FirstHopUnknown"},
        {{K::FirstHopDisconnected, {}}, "session circuit first hop is disconnected", "FirstHopDisconnected"},
        {{K::IdentityMismatch, {}}, "session circuit identity does not match its relay connection", "IdentityMismatch"},
    };
    check(rows);
}

TEST(RelayErrors, ReceiveAdmissionError) {
    using transport::PacingDeadlineError;
    using R = transport::ReceiveAdmissionError;
    // Scheduler wraps an enum and shows the inner error's text alone, unlike OutOfBounds above,
    // which puts its own sentence in front. Only the debug form tells that the scheduler was the
    // source, as in Scheduler(Capacity).
    const Row<R> rows[] = {
        {{R::PacketTooLarge{}}, "received packet exceeds its admission limit", "PacketTooLarge"},
        {{R::PolicyChanged{}}, "recipient bandwidth policy changed during admission", "PolicyChanged"},
        {{R::Scheduler{PacingDeadlineError::Unavailable}}, "pacing deadline state is unavailable",
         "Scheduler(Unavailable)"},
        {{R::Scheduler{PacingDeadlineError::Capacity}}, "pacing deadline capacity is exhausted",
         "Scheduler(Capacity)"},
        {{R::Scheduler{PacingDeadlineError::CounterExhausted}}, "pacing deadline counter is exhausted",
         "Scheduler(CounterExhausted)"},
    };
    check(rows);
}

TEST(RelayErrors, MailboxError) {
    using M = MailboxError;
    // The rows with a text put it after a fixed prefix in the display form, so a database and a
    // transaction failure stay apart even with equal details. QuotaExceeded takes the message size
    // first and the quota second; 70000 against 65536 makes a swap visible in both forms.
    const Row<M> rows[] = {
        {{M::Database{"disk full"}}, "mailbox database error: disk full", R"(Database("disk full"))"},
        {{M::Transaction{"conflict"}}, "mailbox transaction error: conflict", R"(Transaction("conflict"))"},
        {{M::InvalidFlatBuffer{"buffer too small"}}, "invalid mailbox FlatBuffer: buffer too small",
         R"(InvalidFlatBuffer("buffer too small"))"},
        {{M::InvalidIdentityKey{}}, "invalid mailbox identity public key", "InvalidIdentityKey"},
        {{M::InvalidLimits{}}, "invalid mailbox limits", "InvalidLimits"},
        {{M::InvalidRetention{}}, "invalid mailbox message retention", "InvalidRetention"},
        {{M::QuotaExceeded{70000, 65536}}, "mailbox message size 70000 exceeds identity quota 65536",
         "QuotaExceeded { message_size: 70000, identity_quota: 65536 }"},
        {{M::IdentityNotRegistered{}}, "identity has not registered with this relay", "IdentityNotRegistered"},
        {{M::CorruptMetadata{"mailbox message id"}}, "corrupt mailbox metadata: mailbox message id",
         R"(CorruptMetadata("mailbox message id"))"},
        {{M::ClockBeforeEpoch{}}, "system clock is before the Unix epoch", "ClockBeforeEpoch"},
    };
    check(rows);
}

TEST(RelayErrors, LogViews) {
    using circuit::CostDuration;
    using circuit::DeliveryCost;
    // The flag is the last initializer but is printed first, so the printed order is not the order
    // of the members. Each duration is a pair of seconds and nanoseconds, and zero prints as 0ns.
    EXPECT_EQ(debug_form(DeliveryCost{{7, 0}, {0, 0}, false}),
              "DeliveryCost { exceeds_staleness_budget: false, expected: 7s, noise: 0ns }");
    // One nanosecond must keep its leading zeros: {7, 1} is 7.000000001s, not 7.1s. A zero
    // fraction drops the point as well, so {1, 0} is 1s.
    EXPECT_EQ(debug_form(DeliveryCost{{7, 1}, {1, 0}, true}),
              "DeliveryCost { exceeds_staleness_budget: true, expected: 7.000000001s, noise: 1s }");
    // The unit is the largest one with a non-zero whole part, and trailing zeros of the fraction
    // are cut: 1,500,000 ns is 1.5ms, 12,500 ns is 12.5µs, and 999 ns stays in nanoseconds. The
    // last row holds the largest 64-bit second count, so turning the whole duration into 64-bit
    // nanoseconds would overflow, and a double would lose digits.
    const struct {
        CostDuration duration;
        std::string_view form;
    } durations[] = {
        {{4, 608'000'000}, "4.608s"},
        {{0, 250'000'000}, "250ms"},
        {{0, 1'500'000}, "1.5ms"},
        {{0, 12'500}, "12.5µs"},
        {{0, 999}, "999ns"},
        {{18446744073709551615ull, 999'999'999}, "18446744073709551615.999999999s"},
    };
    for (const auto& row : durations) {
        EXPECT_EQ(debug_form(row.duration), row.form);
    }
    // These enum values print as their bare names, with no type name in front.
    EXPECT_EQ(debug_form(circuit::ReplyExpectation::AwaitsReply), "AwaitsReply");
    EXPECT_EQ(debug_form(circuit::ReplyExpectation::Reply), "Reply");
}

}  // namespace
