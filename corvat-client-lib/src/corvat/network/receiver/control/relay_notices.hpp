// The control and gossip receiver: what the relays a client is connected to
// tell it about the network (nodes that joined, left or reconnected, and
// next hops a relay can no longer reach), trusted only when the relay of
// the very connection signed it itself, folded into the peer directory, the
// circuit manager's route graph, the identities' peer sessions and the
// circuits to re-verify; and what ordinary inbound messages teach: that
// their sender is reachable through the relay that delivered them.
//
// Everything runs inline in the inbound tasks that call it and reports by
// network events; the route graph's lock is taken only for the graph step
// and never across a wait. A relay that wrongly reports one of this
// client's own identities as gone makes the identity announce itself again,
// in a task of its own.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvat/network/connection/relay_connection.hpp"
#include "platform/runtime/task.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

// The relay commands of the notices.
enum class NoticeKind : std::uint16_t { Joined = 25, Left = 26, Reconnected = 27, RelayError = 31 };

// "JOINED", "LEFT", "RECONNECTED", "RELAY_ERROR".
std::string_view kind_name(NoticeKind kind);
// The notice kind of a relay command; none for any other command.
std::optional<NoticeKind> notice_kind(std::uint16_t command);

// Where a notice came from.
struct NoticeSource {
    // The verified signer's identity text.
    std::string signer;
    // The relay identity the connection's channel handshake proved; none
    // while the relay has announced none.
    std::optional<std::string> relay;
    // The notice came through a route rather than from the relay itself.
    bool routed = false;
};

// Whether the relay of the connection signed the notice itself, directly.
bool notice_from_connected_relay(const NoticeSource& source);

// Handles one relay notice: false for a command that is no notice (the
// caller then goes on with the message), true for every notice, whatever
// became of it. `payload` is the notice's routed block.
bool handle_relay_notice(std::uint16_t command, std::span<const std::uint8_t> payload, const NoticeSource& source,
                         const std::shared_ptr<NetworkManager>& manager);

// What applying a node notice did.
struct NodeNoticeOutcome {
    enum class Kind : std::uint8_t { Ignored, OwnIdentityLeft, NodePresent, NodeGone };
    Kind kind = Kind::Ignored;
    // NodePresent: the route graph changed.
    bool graph_changed = false;
    // NodeGone: the node left the route graph.
    bool node_removed = false;
    // NodeGone: circuits through the departed relay now wait for
    // re-verification.
    std::uint64_t quarantined = 0;
    friend bool operator==(const NodeNoticeOutcome&, const NodeNoticeOutcome&) = default;
};

// The node record of a JOINED, LEFT or RECONNECTED notice applied to the
// route graph and the circuits.
NodeNoticeOutcome apply_node_notice(NetworkManager& manager, NoticeKind kind, const NoticeSource& source,
                                    const relay::dht::gossip::NodeInfo& node);

// A message from `sender` came over `relay_connection`: a sender the route
// graph does not know yet becomes a node linked both ways to the
// connection's relay, and "RX GOSSIP LEARN: {} now routable via relay {}" is
// posted.
void learn_gossip_route(NetworkManager& manager, const connection::RelayConnection& relay_connection,
                        std::string_view sender);

// Announces the identity on every relay again; a failure is posted as
// "Failed to restore identity route for {}: {}".
platform::runtime::Task<void> restore_identity_route(std::shared_ptr<NetworkManager> manager, std::string identity);

// Marks every live circuit whose path passes through `relay` (or, when
// given, `home_relay`) as due for re-verification; how many were marked.
std::uint64_t quarantine_circuits_through_relay(NetworkManager& manager, std::string_view relay,
                                                std::optional<std::string_view> home_relay);

// A relay connection entered under `relay` is still there, authenticated
// as that relay, but its QUIC connection has ended.
bool relay_has_stale_connection(const NetworkManager& manager, std::string_view relay);

}  // namespace korvane::corvat::network::receiver
