// How a registered local identity's peer-session controls reach a peer
// (`send_peer_session_control`): a route to the peer within the route wait
// (`await_route_to_target`), the route's first hop checked against the
// relay the identity is connected to, the circuit's session verified, the
// control sealed to the peer, packaged for the route and paid for with
// proof of work, then written on a unidirectional stream of its own (send
// priority 1) to the first-hop relay. Nothing waits for an answer: replies
// reach the waiting set-up through its authentication flight. The set-ups
// this identity starts and the replies its response tasks send both come
// through here; only replies leave no route evidence behind.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/relay_routes.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/circuit/circuit_record.hpp"
#include "relay/session/peer_session_error.hpp"
#include "relay/transport/peer_authentication/control_sender.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

namespace peer_sessions {

inline constexpr std::string_view kPeerSessionsTarget = "corvat_client_lib::network::peer_sessions";
// Added to a control's length when its route is chosen.
inline constexpr std::uint64_t kControlRouteOverheadBytes = 60;
// The request word a control's proof of work is produced under: command 37
// in its upper 16 bits.
inline constexpr std::uint32_t kPeerSessionControlRequestWord = 0x0025'0001;
inline constexpr std::int32_t kControlStreamPriority = 1;

// A route from the registered identity `key` to `peer` for a packet of
// `packet_bytes`, waiting up to `route_wait_limit` for one: every miss asks
// for circuits and waits for the next change of the circuits or of the
// route graph (a peer whose attachment was not known yet becomes routable
// by the latter); at the deadline one last try is made, whose miss reports
// the error seen before the deadline.
platform::runtime::Task<std::expected<platform::text::SharedText, RouteError>> await_route_to_target(
    std::shared_ptr<NetworkManager> manager, std::string key, std::string peer, std::uint64_t packet_bytes);

// Sends one encoded control from `key` to `peer` (identity text). `exchange`
// is set for replies: they record no route evidence. Fails with
// StateUnavailable ("Peer session state is unavailable") when the identity
// is not registered, else with Transport and the failing step's text
// ("Peer session transport failed: ..."): the route error, the first hop's,
// the circuit verification's, the peer key's, the sealing's, the
// difficulty's, the packaging's, "peer session control changed circuits",
// the proof of work's, "Not connected" or the stream's.
platform::runtime::Task<std::expected<void, relay::session::PeerSessionError>> send_peer_session_control(
    std::shared_ptr<NetworkManager> manager, std::string key, std::string peer, std::vector<std::uint8_t> control,
    bool exchange);

// The sender the relay transport's peer authentication uses for the
// set-ups `key` starts towards `peer`: initiator controls through
// `send_peer_session_control`. Holds the manager only weakly; once it is
// gone a send fails with Cancelled.
class NetworkControlSender final : public relay::transport::PeerControlSender {
public:
    NetworkControlSender(std::weak_ptr<NetworkManager> manager, std::string key, std::string peer)
        : manager_(std::move(manager)), key_(std::move(key)), peer_(std::move(peer)) {}

    platform::runtime::Task<std::expected<void, relay::session::PeerSessionError>> send_control(
        std::vector<std::uint8_t> control) override;

private:
    std::weak_ptr<NetworkManager> manager_;
    std::string key_;
    std::string peer_;
};

}  // namespace peer_sessions
}  // namespace korvane::corvat::network
