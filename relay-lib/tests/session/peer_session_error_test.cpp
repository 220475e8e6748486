// Session registry and peer-session errors: their texts, and nested errors
// shown whole in both forms.
#include "relay/session/peer_session_error.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvane::relay;
using namespace korvane::relay::session;
using korvane::relay::crypto::EncryptionError;
using S = SessionEstablishmentError;
using K = S::Kind;

TEST(SessionRegistryError, Texts) {
    using R = SessionRegistryError;
    const struct {
        R error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{R::InvalidLimits{}}, "Session registry limits are invalid", "InvalidLimits"},
        {{R::Capacity{}}, "Session registry is at capacity", "Capacity"},
        {{R::OwnerCapacity{}}, "Session owner is at capacity", "OwnerCapacity"},
        {{R::AlreadyEstablished{}}, "Session establishment is already in progress or completed", "AlreadyEstablished"},
        {{R::UnknownPending{}}, "No matching pending session challenge exists", "UnknownPending"},
        {{R::UnknownSession{}}, "No active session exists", "UnknownSession"},
        {{R::DuplicateSession{}}, "Session identifier already exists", "DuplicateSession"},
        {{R::StateUnavailable{}}, "Session registry state is unavailable", "StateUnavailable"},
        {{R::Authentication{K::Expired}}, "Session has expired", "Authentication(Expired)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

TEST(PeerSessionError, Texts) {
    using P = PeerSessionError;
    const struct {
        P error;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {{P::InvalidPeer{}}, "Invalid peer session identity", "InvalidPeer"},
        {{P::SelfPeer{}}, "Peer session cannot target the local identity", "SelfPeer"},
        {{P::MalformedControl{}}, "Malformed peer session control", "MalformedControl"},
        {{P::ControlTooLarge{}}, "Peer session control exceeds its size limit", "ControlTooLarge"},
        {{P::UnexpectedControl{}}, "Peer session control has an unexpected phase or request", "UnexpectedControl"},
        {{P::Capacity{}}, "Peer session capacity is exhausted", "Capacity"},
        {{P::SetupBusy{}}, "Peer session setup capacity is exhausted", "SetupBusy"},
        {{P::Timeout{}}, "Peer session setup timed out", "Timeout"},
        {{P::Cancelled{}}, "Peer session setup was cancelled", "Cancelled"},
        {{P::StateUnavailable{}}, "Peer session state is unavailable", "StateUnavailable"},
        {{P::Transport{"stream reset"}}, "Peer session transport failed: stream reset", R"(Transport("stream reset"))"},
        // The nested error's text alone, with no prefix.
        {P::authentication(K::Replay), "Session record is duplicate or stale", "Authentication(Replay)"},
        {P::authentication(S(EncryptionError::invalid_recipient("bad key"))), "Invalid encryption recipient: bad key",
         R"(Authentication(Cipher(InvalidRecipient("bad key"))))"},
        {P::registry({SessionRegistryError::Capacity{}}), "Session registry is at capacity", "Registry(Capacity)"},
        {P::registry({SessionRegistryError::Authentication{K::Retired}}), "Session has been retired",
         "Registry(Authentication(Retired))"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

TEST(PeerSessionError, CopiesShareTheNestedError) {
    const auto error = PeerSessionError::authentication(K::Expired);
    const PeerSessionError copy = error;
    EXPECT_EQ(std::get<PeerSessionError::Authentication>(copy.kind).error,
              std::get<PeerSessionError::Authentication>(error.kind).error);
}

}  // namespace
