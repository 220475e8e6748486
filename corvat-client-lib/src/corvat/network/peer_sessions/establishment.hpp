// The initiator's side of an end-to-end peer session
// (`establish_peer_session`): the four-message exchange under an
// authentication flight whose request id the caller drew (a challenge
// request sent up to four times, 0.5 s, 1 s and 2 s apart, the signed
// establishment, the peer's confirmation checked), every control sent by
// the network layer's control send. The relay transport's peer
// authentication runs the same exchange with the same sender and bounds it
// by 10 s; this entry point is for callers that hold a flight of their own.
//
// Also here: `wait_peer_session_signal`, which a flow running over a peer
// session polls beside its work so that it ends when the session does.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/session/authenticated_session.hpp"
#include "relay/session/authentication_flight.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

namespace peer_sessions {

// The established session with `peer` for the registered identity `key`,
// or why not: StateUnavailable once the identity is not registered (at the
// start or at any control send), InvalidPeer for a peer text that is not
// an identity, the flight's UnexpectedControl or StateUnavailable,
// Cancelled when a reply slot closed unanswered, Authentication when the
// establishment cannot be built or the confirmation does not check, or
// the control send's Transport error. No time limit beyond the three reply
// waits: that is the caller's.
platform::runtime::Task<relay::session::FlightOutcome> establish_peer_session(
    std::shared_ptr<NetworkManager> manager, std::string key, std::string peer,
    std::shared_ptr<relay::session::AuthenticationFlight> flight);

// A live peer session as a flow holds it: the watch that turns false when
// the session ends (with the version the holder last saw) and the session.
struct LivePeerSessionHandle {
    platform::runtime::watch::Receiver<bool> live;
    std::shared_ptr<relay::session::AuthenticatedSession> session;
};

// Completes at once when the flag reads false; otherwise when the session's
// replay window is released, the watch holds a version the handle has not
// seen, or the watch loses its sender.
platform::runtime::Task<void> wait_peer_session_signal(LivePeerSessionHandle handle);

// The token whose cancellation is the session's replay-window release, the
// other half of that signal besides the watch; none without a session. For
// waits that watch both halves directly (`first_of`).
std::optional<platform::runtime::CancellationToken> peer_session_release_token(const LivePeerSessionHandle& handle);

}  // namespace peer_sessions
}  // namespace korvane::corvat::network
