// The exchange one outgoing peer-session set-up runs towards its peer
// (`handle_peer_authentication_flight`): four control messages under the
// set-up slot's request id. It asks for a challenge, sending the request up
// to four times (0.5 s, 1 s and 2 s apart, then it only waits), answers the
// challenge with a session establishment signed by the local identity,
// waits for the peer's confirmation and checks it. The peer's answers reach
// it through the slot; the only time limits inside are the three waits
// between requests, and the caller bounds the whole (peer authentication's
// 10 s).
#pragma once

#include <memory>

#include "platform/runtime/task.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/session/authentication_flight.hpp"
#include "relay/transport/peer_authentication/control_sender.hpp"

namespace korvane::relay::transport {

// The established session with `peer` under `context`, or why the exchange
// ended: the sender's error, UnexpectedControl or StateUnavailable from the
// slot, Cancelled when the slot closed unanswered, Authentication when the
// establishment could not be built or the confirmation does not check.
// The manager gives the local identity, the clock and the session lifetime
// asked for.
platform::runtime::Task<session::FlightOutcome> handle_peer_authentication_flight(
    std::shared_ptr<circuit::PeerSessionManager> manager, std::shared_ptr<session::AuthenticationFlight> flight,
    crypto::ParsedPublicKey peer, session::Bytes32 context, std::shared_ptr<PeerControlSender> sender);

}  // namespace korvane::relay::transport
