/*
 * Pins the two text forms of SessionEnvelopeError: the sentence from to_string and the structural
 * form from debug_form. One table holds an error value with both expected strings, and a single
 * loop runs the two functions over it. The strings are compared whole, so a change of wording,
 * field name or field order in either form fails here.
 */
#include "relay/session/session_envelope_error.hpp"

#include <gtest/gtest.h>

namespace {

using korvane::relay::session::SessionEnvelopeError;
using E = SessionEnvelopeError;

TEST(SessionEnvelopeError, DisplayAndDiagnosticForms) {
    // The debug form follows the payload: a bare name without one, Name(value) for a single value,
    // and Name { actual: ..., limit: ... } for two sizes. The BlockTooLarge row uses
    // 18446744073709551615, which is 2^64 - 1, so a size narrowed or printed as signed would show
    // up. The MalformedBlock row has quotes in its message: display passes them through unchanged,
    // while debug escapes them inside its own quotes.
    const struct {
        SessionEnvelopeError error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{E::EnvelopeTooLarge{70000, 65536}},
         "Session envelope exceeds the receive limit: 70000 > 65536",
         "EnvelopeTooLarge { actual: 70000, limit: 65536 }"},
        {{E::MalformedEnvelope{"missing vtable"}},
         "Malformed session envelope: missing vtable",
         R"(MalformedEnvelope("missing vtable"))"},
        {{E::MissingOwner{}}, "Session envelope owner is missing", "MissingOwner"},
        {{E::InvalidOwner{}}, "Session envelope owner is invalid", "InvalidOwner"},
        {{E::MissingBlock{}}, "Session envelope block is missing", "MissingBlock"},
        {{E::BlockTooLarge{18446744073709551615ull, 1}},
         "Session envelope block exceeds the block limit: 18446744073709551615 > 1",
         "BlockTooLarge { actual: 18446744073709551615, limit: 1 }"},
        {{E::MalformedBlock{"bad \"route\""}},
         "Malformed session envelope block: bad \"route\"",
         R"(MalformedBlock("bad \"route\""))"},
        {{E::OwnerMismatch{}}, "Session envelope owner does not match the block author", "OwnerMismatch"},
        {{E::InvalidOriginalRoute{}},
         "Session envelope block must contain exactly one original route",
         "InvalidOriginalRoute"},
        {{E::EmptyOriginalRoute{}}, "Session envelope original route is empty", "EmptyOriginalRoute"},
        {{E::InvalidProofCount{14}}, "Session envelope has an invalid proof count: 14", "InvalidProofCount(14)"},
        {{E::InvalidSessionIdLength{15}},
         "Session envelope proof has an invalid session ID length: 15",
         "InvalidSessionIdLength(15)"},
        {{E::InvalidTagLength{31}}, "Session envelope proof has an invalid tag length: 31", "InvalidTagLength(31)"},
        {{E::DuplicateSessionId{}}, "Session envelope contains a duplicate session ID", "DuplicateSessionId"},
        {{E::MissingEndpointProof{}}, "Session envelope endpoint proof is missing", "MissingEndpointProof"},
        {{E::LegacyAuthenticationFields{}},
         "Session envelope contains legacy authentication fields",
         "LegacyAuthenticationFields"},
        {{E::InvalidRecipientStage{}},
         "Session envelope recipient fields are invalid for the recipient stage",
         "InvalidRecipientStage"},
        {{E::FirstHopMismatch{}},
         "Session envelope first hop does not match the immutable block route",
         "FirstHopMismatch"},
        {{E::SizeOverflow{}}, "Session envelope size calculation overflowed", "SizeOverflow"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all differing rows.
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
