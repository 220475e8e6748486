// How an outgoing peer-session set-up reaches its peer: the sender of its
// control messages on the route chosen for that peer. Peer authentication
// calls it; the client's network layer implements it (route wait, first-hop
// check, packaging, proof of work and a control stream of send priority 1),
// and tests carry each control as a signed command-37 envelope addressed to
// the peer. The peer's answers do not come back through it: the receive
// path hands them to the peer-session manager, which completes the set-up's
// slot.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::relay::transport {

class PeerControlSender {
public:
    virtual ~PeerControlSender() = default;
    // Sends one encoded control message to the peer; done once it has left
    // (no answer is awaited). A failure ends the set-up with that error.
    virtual platform::runtime::Task<std::expected<void, session::PeerSessionError>> send_control(
        std::vector<std::uint8_t> control) = 0;
};

}  // namespace korvane::relay::transport
