// The answers to inbound peer-session control (a challenge, a
// confirmation): never sent from the receiving path, but each by a short
// task of its own on the network manager's `peer_response_tasks`
// (`spawn_peer_session_response`), at most 32 at a time. The task sends its
// reply through the control send within 10 s, stops quietly once the
// identity's registration changes, and reports any other failure as one
// network event, "Peer session response failed: " and the failure text.
// It holds the manager only weakly.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/circuit/peer_session_manager.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

namespace peer_sessions {

// How long one reply may take to leave.
inline constexpr std::chrono::seconds kPeerResponseTimeout{10};

// Starts a task that sends `reply` to `peer` for the registration `token`
// of the identity; false, starting nothing, when the identity is not
// registered under `token` or all 32 answering permits are taken (the
// caller then drops the reply and says so).
bool spawn_peer_session_response(const std::shared_ptr<NetworkManager>& manager, std::string_view key,
                                 const std::shared_ptr<relay::circuit::PeerSessionManager>& token,
                                 std::vector<std::uint8_t> reply, std::string peer);

}  // namespace peer_sessions
}  // namespace korvane::corvat::network
