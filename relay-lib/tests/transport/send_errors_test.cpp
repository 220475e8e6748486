/*
 * Pins the exact message and debug texts of the send errors and checks that a wrapping failure
 * keeps its cause within reach. Errors without a cause are checked first, then ones wrapped in
 * PreEmissionFailure and AnyError, whose texts are built from the outside in. The comparisons are
 * character for character, so a reworded message fails here.
 */
#include "relay/transport/send_errors.hpp"
#include "relay/session/session_envelope_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::relay;
using namespace korvane::relay::transport;
using korvane::relay::session::SessionEnvelopeError;

TEST(SendErrors, SingleKindTexts) {
    EXPECT_EQ(to_string(SessionChanged{}), "peer session changed before emission");
    EXPECT_EQ(debug_form(SessionChanged{}), "SessionChanged");
    EXPECT_EQ(to_string(SignedSessionPacketExpired{}), "signed peer session packet expired before emission");
    EXPECT_EQ(debug_form(SignedSessionPacketExpired{}), "SignedSessionPacketExpired");
    EXPECT_EQ(to_string(OwnedSendExpired{}), "signed live session packet expired before transport emission");
    EXPECT_EQ(debug_form(OwnedSendExpired{}), "OwnedSendExpired");
    EXPECT_EQ(to_string(OwnedSendTimedOut{}), "live session send timed out");
    EXPECT_EQ(debug_form(OwnedSendTimedOut{}), "OwnedSendTimedOut");
}

TEST(SendErrors, PreEmissionFailureShowsAndKeepsItsCause) {
    // The count 1 goes in at the innermost level and must come out in both texts, since the
    // wrapper appends the text of its cause to its own.
    const PreEmissionFailure failure{SessionEnvelopeError{SessionEnvelopeError::InvalidProofCount{1}}};
    EXPECT_EQ(to_string(failure), "packet was not emitted: Session envelope has an invalid proof count: 1");
    EXPECT_EQ(debug_form(failure), "PreEmissionFailure { source: InvalidProofCount(1) }");
    // The typed lookup shows that the cause is still held as its own type and was not flattened to
    // text.
    ASSERT_NE(error_source(failure)->get_if<SessionEnvelopeError>(), nullptr);
}

TEST(SendErrors, CauseChainsAreSearchable) {
    // The peer-session sender retries only when the failure's chain holds
    // one of the before-emission errors.
    const AnyError nested = PreEmissionFailure{AnyError(PreEmissionFailure{SignedSessionPacketExpired{}})};
    // The match sits two wrappers down, so a search that looked only at the direct source would
    // miss it.
    EXPECT_TRUE(nested.chain_contains<SignedSessionPacketExpired>());
    EXPECT_FALSE(nested.chain_contains<SessionChanged>());
    EXPECT_EQ(nested.message(),
              "packet was not emitted: packet was not emitted: signed peer session packet expired before emission");
    EXPECT_EQ(nested.debug(),
              "PreEmissionFailure { source: PreEmissionFailure { source: SignedSessionPacketExpired } }");
    const AnyError plain = SessionChanged{};
    EXPECT_EQ(plain.source(), nullptr);
    // The search starts at the error itself, so an error with no source still finds its own type.
    EXPECT_TRUE(plain.chain_contains<SessionChanged>());
}

}  // namespace
