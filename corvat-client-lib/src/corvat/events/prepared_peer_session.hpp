// What a holder keeps of one end-to-end peer session it took in use (a
// message received over it, a session prepared to answer on): enough to
// tell later whether the identity's active session with the peer is still
// that one, and for which registration of the identity it was taken.
#pragma once

#include <cstdint>
#include <memory>

#include "relay/crypto/identity_key.hpp"
#include "relay/session/session_authentication.hpp"

namespace korvane::relay::circuit {
struct PeerSessionManager;
}  // namespace korvane::relay::circuit

namespace korvane::corvat::events {

struct PreparedPeerSession {
    relay::session::SessionInstant expiry{};
    relay::session::Bytes32 session_id{};
    // The other end's public key.
    relay::crypto::PublicKeyBytes peer{};
    // The session's binding role and context.
    std::uint8_t kind = 0;
    relay::session::Bytes32 context{};
    // The identity's peer-session manager when the session was taken.
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
};

}  // namespace korvane::corvat::events
