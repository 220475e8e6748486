// Display and diagnostic forms of the circuit error kinds, one table per
// type, and the diagnostic forms the circuits' log records use.
#include <gtest/gtest.h>

#include "relay/circuit/assignment_adoption_error.hpp"
#include "relay/circuit/delivery_cost.hpp"
#include "relay/circuit/reply_expectation.hpp"
#include "relay/circuit/session_route_error.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "support/error_rows.hpp"

namespace korvane::relay::circuit {
namespace {

using test::above_64;
using test::check;
using test::Row;

TEST(RelayErrors, AssignmentAdoptionError) {
    using A = AssignmentAdoptionError;
    // Each row holds a value, its display text and its diagnostic text. The two differ in purpose:
    // the display form is a sentence, the diagnostic form names the variant and its contents.
    const Row<A> rows[] = {
        {{A::OutOfBounds{{api::IdentityPolicyError::ModeMismatch{}}}},
         "assignment is outside the authenticated bounds; this identity's policy was revoked: proof-of-work mode "
         "differs from the bandwidth policy",
         "OutOfBounds(ModeMismatch)"},
        {{A::OutOfBounds{{api::IdentityPolicyError::Underworked{above_64, 7}}}},
         "assignment is outside the authenticated bounds; this identity's policy was revoked: proof-of-work is below "
         "bandwidth policy: claimed 18446744073709551621, required 7",
         "OutOfBounds(Underworked { claimed: 18446744073709551621, required: 7 })"},
        {{A::Stale{4, 7}},
         "assignment generation 4 precedes adopted generation 7",
         "Stale { received: 4, adopted: 7 }"},
        {{A::Superseded{}}, "assignment belongs to a connection superseded by a newer one", "Superseded"},
        {{A::Unavailable{"per-identity difficulty capacity for this relay is exhausted"}},
         "assignment could not be installed: per-identity difficulty capacity for this relay is exhausted",
         R"(Unavailable("per-identity difficulty capacity for this relay is exhausted"))"},
    };
    check(rows);
}

// The kinds have fixed sentences except NoVerifiedRoute, which displays the text it was made with
// and puts that text in quotes in its diagnostic form.
TEST(RelayErrors, SessionRouteError) {
    using K = SessionRouteError::Kind;
    const Row<SessionRouteError> rows[] = {
        {{K::IdentityNotRegistered, {}}, "route identity is not registered", "IdentityNotRegistered"},
        {{K::PayloadSizeOverflow, {}}, "payload size overflow", "PayloadSizeOverflow"},
        {SessionRouteError::no_verified_route("no verified circuit to target"), "no verified circuit to target",
         R"(NoVerifiedRoute("no verified circuit to target"))"},
        {{K::FirstHopUnknown, {}}, "session circuit first hop is unavailable", "FirstHopUnknown"},
        {{K::FirstHopDisconnected, {}}, "session circuit first hop is disconnected", "FirstHopDisconnected"},
        {{K::IdentityMismatch, {}}, "session circuit identity does not match its relay connection", "IdentityMismatch"},
        {{K::ConnectedRelayNotFirstHop, {}},
         "connected relay is not the session circuit first hop",
         "ConnectedRelayNotFirstHop"},
    };
    check(rows);
}

TEST(RelayErrors, LogViews) {
    // The text lists its fields by name, with the budget flag first, although the value is written
    // with the expected cost first and the flag last. A zero duration reads as "0ns".
    EXPECT_EQ(debug_form(DeliveryCost{{7, 0}, {0, 0}, false}),
              "DeliveryCost { exceeds_staleness_budget: false, expected: 7s, noise: 0ns }");
    EXPECT_EQ(debug_form(DeliveryCost{{7, 1}, {1, 0}, true}),
              "DeliveryCost { exceeds_staleness_budget: true, expected: 7.000000001s, noise: 1s }");
    // The unit is the largest one that gives a whole part of at least one, and trailing zeros of
    // the fraction are dropped: 12,500 ns reads as 12.5µs, while 999 ns stays in nanoseconds. The
    // last row is the largest 64-bit count of seconds with a full fraction, which has to print
    // without overflow or rounding.
    const struct {
        CostDuration duration;
        std::string_view form;
    } durations[] = {
        {{4, 608'000'000}, "4.608s"}, {{0, 250'000'000}, "250ms"},
        {{0, 1'500'000}, "1.5ms"},    {{0, 12'500}, "12.5µs"},
        {{0, 999}, "999ns"},          {{18446744073709551615ull, 999'999'999}, "18446744073709551615.999999999s"},
    };
    for (const auto& row : durations) {
        EXPECT_EQ(debug_form(row.duration), row.form);
    }
    // A plain enumerator, so the diagnostic form is just its name.
    EXPECT_EQ(debug_form(ReplyExpectation::AwaitsReply), "AwaitsReply");
    EXPECT_EQ(debug_form(ReplyExpectation::Reply), "Reply");
}

TEST(RelayErrors, SignedTimingError) {
    using S = SignedTimingError;
    // These errors carry no data: the diagnostic form is the bare enumerator name and the display
    // form a fixed sentence. Capital letters differ between the sentences and are part of the
    // expected text, so tidying one up would fail its row.
    const Row<S> rows[] = {
        {S::ClockUnavailable, "Signed timestamp clock is unavailable", "ClockUnavailable"},
        {S::OutsideWindow, "Signed packet timestamp is stale or too far in the future", "OutsideWindow"},
        {S::MonotonicOverflow, "Signed monotonic expiry overflow", "MonotonicOverflow"},
        {S::ExpiryOutOfRange, "Signed timestamp expiry exceeds supported range", "ExpiryOutOfRange"},
        {S::ExpiredBeforeEmission, "signed packet expired before transport emission", "ExpiredBeforeEmission"},
        {S::EmptyBatchPayload, "empty batch sender payload", "EmptyBatchPayload"},
        {S::BatchPayloadTooLarge, "batch sender payload exceeds receive limit", "BatchPayloadTooLarge"},
    };
    // Compares every row's two texts with what the value yields, so a new error kind is covered
    // only once it has a row of its own.
    check(rows);
}

}  // namespace
}  // namespace korvane::relay::circuit
