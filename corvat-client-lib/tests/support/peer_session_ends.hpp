// Test fixture: the two ends of one end-to-end peer session between an
// owner and a peer, set up in process with the session-authentication code
// on a given clock: the owner's end (as it keeps a session it opened) and
// the peer's (as its registry keeps a session a peer opened with it).
// Header only.
#pragma once

#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "relay/crypto/domain_labels.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/session_authentication.hpp"

namespace korvane::corvat::test {

struct PeerSessionEnds {
    std::shared_ptr<relay::session::AuthenticatedSession> owner_end;
    std::shared_ptr<relay::session::AuthenticatedSession> peer_end;
};

// `challenge_byte` makes the session's challenge, so two calls give two
// sessions.
inline PeerSessionEnds open_peer_session(const relay::crypto::IdentityKey& owner,
                                         const relay::crypto::IdentityKey& peer, platform::runtime::Instant now,
                                         std::uint8_t challenge_byte = 0x42,
                                         std::chrono::seconds lifetime = std::chrono::seconds(600)) {
    using namespace std::chrono_literals;
    namespace session = relay::session;
    const session::SessionBindingParameters binding{0, relay::crypto::labels::peer_session_context()};
    session::Bytes32 challenge{};
    challenge.fill(challenge_byte);
    auto initiated = session::build_session_establishment(owner, peer.public_key(), binding, challenge,
                                                          {static_cast<std::uint64_t>(lifetime.count()), 0}, now);
    EXPECT_TRUE(initiated);
    const session::PendingSessionEstablishment expected{
        now + 30s, owner.public_key().bytes(), peer.public_key().bytes(), challenge, 0, binding.context};
    auto accepted = session::read_session_certificate(expected, peer, initiated.value().certificate, now);
    EXPECT_TRUE(accepted);
    auto established =
        session::verify_session_confirmation_tag(std::move(*initiated), accepted.value().recipient_confirmation, now);
    EXPECT_TRUE(established);
    return {std::make_shared<session::AuthenticatedSession>(std::move(*established)),
            std::make_shared<session::AuthenticatedSession>(std::move(*accepted))};
}

}  // namespace korvane::corvat::test
