// The peer session a local identity sends to a peer through
// (`authenticate_peer_session`): a usable session with the peer is reused at
// once (one table lookup, no lock beyond a shard's read lock, no
// allocation); otherwise the caller joins the set-up already running
// towards that peer, or starts one and runs its exchange, bounded by 10 s.
// Every task asking for the same peer meanwhile ends with the same outcome.
// The owner of a set-up logs its outcome ("peer session established",
// "peer session establishment failed") on `relay_lib::transport::
// peer_authentication` and records an established session in the manager.
//
// Limits: at most 32 set-ups at once, at most 1,024 sessions and set-ups
// together, at most 64 tasks waiting on one set-up besides its owner.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/session/authentication_flight.hpp"
#include "relay/transport/peer_authentication/control_sender.hpp"

namespace korvane::relay::transport {

inline constexpr std::string_view kPeerAuthenticationTarget = "relay_lib::transport::peer_authentication";

inline constexpr std::chrono::seconds kPeerSessionSetupTimeout{10};
inline constexpr std::size_t kMaxPeerSessionSetups = 32;
inline constexpr std::size_t kMaxPeerSessionsAndSetups = 1024;

// The session with `peer` (43 characters of identity text, in its canonical
// form): InvalidPeer, SelfPeer, SetupBusy, Capacity, StateUnavailable,
// Timeout, Cancelled (the set-up was dropped or replaced), or what the
// exchange over `sender` failed with. `sender` is used only when this call
// starts the set-up.
platform::runtime::Task<session::FlightOutcome> authenticate_peer_session(
    std::shared_ptr<circuit::PeerSessionManager> manager, std::string peer, std::shared_ptr<PeerControlSender> sender);

}  // namespace korvane::relay::transport
