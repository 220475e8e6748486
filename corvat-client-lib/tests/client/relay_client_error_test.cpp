/*
 * Compares the two texts a RelayClientError yields, to_string for display and debug_form for
 * diagnostics, by walking one table of hand-built errors.
 */
#include "corvat/client/relay_client_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::corvat::client;
using E = RelayClientError;

TEST(RelayClientError, DisplayAndDiagnosticForms) {
    // For variants that carry a string, the debug text wraps it in the variant's name and quotes.
    // The display text is the string alone, except for RelayPing, which puts a prefix before it:
    // "timed out" displays as "relay ping failed: timed out".
    const struct {
        RelayClientError error;
        // Views onto string literals, which last as long as the program, so a row owns no text.
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{E::IdentityNotRegistered{}}, "No identity registered", "IdentityNotRegistered"},
        {{E::NoRelayConnection{}}, "No relay connection", "NoRelayConnection"},
        {{E::InvalidKey{"Invalid key length"}}, "Invalid key length", R"(InvalidKey("Invalid key length"))"},
        {{E::Encryption{"sealing failed"}}, "sealing failed", R"(Encryption("sealing failed"))"},
        {{E::BlockBuild{"no route"}}, "no route", R"(BlockBuild("no route"))"},
        {{E::NoAuthenticatedCircuit{}}, "Block builder returned no authenticated circuit", "NoAuthenticatedCircuit"},
        {{E::CircuitSendFailed{}}, "Authenticated circuit send failed", "CircuitSendFailed"},
        {{E::StreamFrame{"stream frame too large"}},
         "stream frame too large",
         R"(StreamFrame("stream frame too large"))"},
        {{E::LiveSession{"no live session"}}, "no live session", R"(LiveSession("no live session"))"},
        {{E::RelayPing{"timed out"}}, "relay ping failed: timed out", R"(RelayPing("timed out"))"},
        {{E::ProfileUnavailable{EngineProfile::Messaging}},
         "operation is unavailable for the Messaging engine profile",
         "ProfileUnavailable(Messaging)"},
        {{E::ProfileUnavailable{EngineProfile::LiveOnly}},
         "operation is unavailable for the LiveOnly engine profile",
         "ProfileUnavailable(LiveOnly)"},
    };
    // EXPECT rather than ASSERT, so a wrong text in one row does not hide the rows after it.
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

}  // namespace
