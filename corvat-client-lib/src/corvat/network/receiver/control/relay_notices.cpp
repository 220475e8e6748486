#include "corvat/network/receiver/control/relay_notices.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "corvat/network/announce/identity_announcement.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/receiver/control/route_pruning.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/circuit_failures.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/health_probing.hpp"
#include "relay/circuit/node_record_update.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/crypto/base64_text.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/wire/routed_block.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver {
namespace {

namespace rt = platform::runtime;
namespace gossip = relay::dht::gossip;
using texts::short_text_prefix;

// A node announced again after this long counts as new.
constexpr std::chrono::seconds kFreshNoticeAge{60};
// The links learned from a delivered message.
constexpr std::uint64_t kGossipLinkCapacity = 1'000'000;
constexpr std::uint64_t kGossipLinkWeight = 10;

constexpr std::string_view kUnidentifiedRelay = "an unidentified relay";

std::string_view relay_short(const std::optional<std::string>& relay) {
    return relay ? short_text_prefix(*relay) : kUnidentifiedRelay;
}

std::string_view node_kind_text(gossip::NodeType type) {
    return events::to_string(type == gossip::NodeType::Relay ? events::NoticeNodeKind::Relay
                                                             : events::NoticeNodeKind::Client);
}

// The reader's notice kind numbering: 0 joined, 1 left, 2 reconnected.
std::uint8_t record_origin(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::Joined: return 0;
        case NoticeKind::Left: return 1;
        case NoticeKind::Reconnected: return 2;
        case NoticeKind::RelayError: break;
    }
    return 0;
}

// Kind, node, home relay, signer relay and event id, joined by ":".
std::string notice_key(NoticeKind kind, const gossip::NodeInfo& node, const NoticeSource& source) {
    const std::string relay = source.relay.value_or(std::string());
    return fmt::format("{}:{}:{}:{}:{}", kind_name(kind), node.pub_key, node.home_relay.value_or(relay), relay,
                       relay::crypto::base64_encode(node.event_id, relay::crypto::Base64Alphabet::UrlSafe));
}

bool is_registered(const NetworkManager& manager, std::string_view identity) {
    return manager.identities.contains(std::string(identity));
}

void post_security_refusal(NetworkManager& manager, std::string_view what, const NoticeSource& source) {
    post_network_event(manager, fmt::format("SECURITY: ignored {} signed by {} on a connection to {} (routed={})", what,
                                            short_text_prefix(source.signer), relay_short(source.relay),
                                            source.routed ? "true" : "false"));
}

// Whether the relay `node` is on a live circuit of this client.
bool relay_on_live_circuit(const NetworkManager& manager, std::string_view node) {
    bool found = false;
    manager.circuits->circuits.for_each([&](const relay::circuit::CircuitId&, const relay::circuit::CircuitRecord& c) {
        if (found || c.retired) return;
        found = std::ranges::any_of(c.path, [&](const relay::dht::NodeRecord& hop) { return hop.identity == node; });
    });
    return found;
}

// A connection entered under `relay` whose QUIC connection is open.
bool relay_transport_connected(const NetworkManager& manager, std::string_view relay) {
    const auto entry = manager.relay_connections->get(std::string(relay));
    if (!entry || !*entry) return false;
    const auto& transport = (*entry)->channel_view.transport;
    return transport && transport->is_alive();
}

// Whether a departed relay matters to this client's routing: a dead
// connection still authenticated as it, the reporting relay itself, or a
// hop of one of this client's circuits.
bool decide_relay_gone(const NetworkManager& manager, const NoticeSource& source, std::string_view relay) {
    return relay_has_stale_connection(manager, relay) || (source.relay && *source.relay == relay) ||
           relay_on_live_circuit(manager, relay);
}

NodeNoticeOutcome apply_departure(NetworkManager& manager, const NoticeSource& source, const gossip::NodeInfo& node) {
    const std::string& departed = node.pub_key;
    const bool is_relay = node.node_type == gossip::NodeType::Relay;
    const std::string home = node.home_relay.value_or(source.relay.value_or(std::string()));
    const bool gone = is_relay && decide_relay_gone(manager, source, departed);
    // Looked up before the graph lock is taken.
    const bool keep_local_links = gone && relay_transport_connected(manager, departed);

    NodeNoticeOutcome outcome{.kind = NodeNoticeOutcome::Kind::NodeGone};
    relay::circuit::CircuitManager& circuits = *manager.circuits;
    bool graph_changed = false;
    {
        std::unique_lock guard(circuits.route_graph_lock);
        relay::routing::RouteGraph& graph = circuits.route_graph;
        const auto before = [&](std::string_view from) {
            const auto found = graph.adjacency.find(from);
            return found == graph.adjacency.end() ? std::size_t{0} : found->second.size();
        };
        const std::size_t departed_links = before(departed);
        const std::size_t home_links = before(home);
        relay::routing::route_graph_remove_edge(graph, departed, home);
        relay::routing::route_graph_remove_edge(graph, home, departed);
        if (gone) prune_departed_node(graph.adjacency, departed, keep_local_links, manager);
        graph_changed = before(departed) != departed_links || before(home) != home_links || gone;
        const auto own = graph.adjacency.find(departed);
        if (own == graph.adjacency.end() || own->second.empty()) {
            relay::routing::route_graph_remove_node(graph, departed);
            outcome.node_removed = true;
            graph_changed = true;
        }
    }
    if (graph_changed) {
        circuits.route_graph_version.fetch_add(1, std::memory_order_acq_rel);
        circuits.route_change_notify.notify_waiters();
    }
    relay::circuit::forget_verified_target(circuits, departed);
    if (is_relay) {
        const std::optional<std::string_view> other_home = node.home_relay && *node.home_relay != departed
                                                               ? std::optional<std::string_view>(*node.home_relay)
                                                               : std::nullopt;
        outcome.quarantined = quarantine_circuits_through_relay(manager, departed, other_home);
        relay::circuit::signal_circuit_change(circuits);
    }
    return outcome;
}

void handle_node_notice(NoticeKind kind, std::span<const std::uint8_t> payload, const NoticeSource& source,
                        const std::shared_ptr<NetworkManager>& manager) {
    NetworkManager& m = *manager;
    const std::string_view name = kind_name(kind);
    if (!notice_from_connected_relay(source)) {
        post_security_refusal(m, fmt::format("PEER_{}", name), source);
        return;
    }
    const auto block = relay::wire::parse_block_view(payload);
    if (!block) return;
    const auto node = gossip::read_node_record(record_origin(kind), block->data());
    if (!node) return;

    const std::string key = notice_key(kind, *node, source);
    if (m.relay_event_cache.get(key)) return;
    m.relay_event_cache.insert(key, true);

    bool fresh = false;
    if (kind != NoticeKind::Left) {
        const rt::Instant now = m.clock->now();
        const auto previous = m.peer_directory->insert(node->pub_key, now);
        fresh = !previous || now - *previous > kFreshNoticeAge;
    }

    const NodeNoticeOutcome outcome = apply_node_notice(m, kind, source, *node);
    const std::string_view node_kind = node_kind_text(node->node_type);
    const std::string_view node_short = short_text_prefix(node->pub_key);
    switch (outcome.kind) {
        case NodeNoticeOutcome::Kind::Ignored: return;
        case NodeNoticeOutcome::Kind::OwnIdentityLeft:
            post_network_event(m,
                               fmt::format("Ignoring stale PEER_LEFT for own identity {}; re-announcing", node_short));
            m.background_tasks.spawn(restore_identity_route(manager, node->pub_key));
            return;
        case NodeNoticeOutcome::Kind::NodePresent:
            if (kind == NoticeKind::Reconnected) invalidate_peer_everywhere(m, node->pub_key);
            if (outcome.graph_changed) m.routes_changed.notify_one();
            if (fresh) {
                post_network_event(m, fmt::format("Peer {}: {} {} addr={} relay={}", name, node_kind, node_short,
                                                  node->address.value_or("no-addr"), relay_short(source.relay)));
                post_listener_event(
                    m, events::PeerNotice{
                           .notice = std::string(name),
                           .node_kind = node->node_type == gossip::NodeType::Relay ? events::NoticeNodeKind::Relay
                                                                                   : events::NoticeNodeKind::Client,
                           .node = node->pub_key,
                       });
            }
            return;
        case NodeNoticeOutcome::Kind::NodeGone: {
            const bool is_relay = node->node_type == gossip::NodeType::Relay;
            if (outcome.node_removed) {
                m.peer_directory->remove(node->pub_key);
                invalidate_peer_everywhere(m, node->pub_key);
            }
            if (is_relay && outcome.quarantined > 0) {
                post_network_event(m, fmt::format("Peer LEFT: quarantined {} circuit(s) routed through relay {} "
                                                  "pending re-verification",
                                                  outcome.quarantined, node_short));
                m.delivery->expire_ack_attempts(m);
            }
            if (is_relay) m.routes_changed.notify_one();
            post_network_event(m, fmt::format("Peer {}: {} {}", name, node_kind, node_short));
            return;
        }
    }
}

// What a relay error report asks for: the unreachable node it names and
// how many circuits now wait for re-verification; none when it needs no
// action.
struct RelayErrorReport {
    std::string unreachable;
    std::uint64_t quarantined = 0;
};

// The report is the relay's routed block, within the signed timestamp's
// tolerance, whose data is the identity text of the hop it cannot reach.
std::optional<RelayErrorReport> process_relay_error(NetworkManager& manager, const NoticeSource& source,
                                                    std::span<const std::uint8_t> payload) {
    const auto block = relay::wire::parse_block_view(payload);
    if (!block || block->pub_key() != source.signer) return std::nullopt;
    if (!relay::circuit::signed_timestamp_in_tolerance(block->timestamp())) return std::nullopt;
    const auto data = block->data();
    const std::string unreachable(data.begin(), data.end());
    if (!relay::crypto::parse_identity_public_key(unreachable) || unreachable == *source.relay) return std::nullopt;
    const std::uint64_t quarantined =
        relay::circuit::report_unreachable_peer(*manager.circuits, *source.relay, unreachable);
    return RelayErrorReport{unreachable, quarantined};
}

void handle_relay_error(std::span<const std::uint8_t> payload, const NoticeSource& source, NetworkManager& manager) {
    if (!notice_from_connected_relay(source)) {
        post_security_refusal(manager, "RELAY_ERROR", source);
        return;
    }
    const auto report = process_relay_error(manager, source, payload);
    if (!report) return;
    invalidate_peer_everywhere(manager, report->unreachable);
    if (report->quarantined == 0) return;
    post_network_event(manager, fmt::format("RELAY_ERROR: relay {} cannot reach {}; quarantined {} adjacent circuit(s) "
                                            "pending re-verification",
                                            short_text_prefix(*source.relay), short_text_prefix(report->unreachable),
                                            report->quarantined));
    manager.delivery->expire_ack_attempts(manager);
    manager.routes_changed.notify_one();
}

}  // namespace

std::string_view kind_name(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::Joined: return "JOINED";
        case NoticeKind::Left: return "LEFT";
        case NoticeKind::Reconnected: return "RECONNECTED";
        case NoticeKind::RelayError: return "RELAY_ERROR";
    }
    return "UNKNOWN";
}

std::optional<NoticeKind> notice_kind(std::uint16_t command) {
    switch (command) {
        case 25: return NoticeKind::Joined;
        case 26: return NoticeKind::Left;
        case 27: return NoticeKind::Reconnected;
        case 31: return NoticeKind::RelayError;
        default: return std::nullopt;
    }
}

bool notice_from_connected_relay(const NoticeSource& source) {
    return source.relay && !source.relay->empty() && *source.relay == source.signer && !source.routed;
}

bool handle_relay_notice(std::uint16_t command, std::span<const std::uint8_t> payload, const NoticeSource& source,
                         const std::shared_ptr<NetworkManager>& manager) {
    const auto kind = notice_kind(command);
    if (!kind) return false;
    if (*kind == NoticeKind::RelayError) {
        handle_relay_error(payload, source, *manager);
    } else {
        handle_node_notice(*kind, payload, source, manager);
    }
    return true;
}

NodeNoticeOutcome apply_node_notice(NetworkManager& manager, NoticeKind kind, const NoticeSource& source,
                                    const gossip::NodeInfo& node) {
    if (!notice_from_connected_relay(source) || kind == NoticeKind::RelayError) return {};
    const bool own = is_registered(manager, node.pub_key);
    if (kind != NoticeKind::Left) {
        NodeNoticeOutcome outcome{.kind = NodeNoticeOutcome::Kind::NodePresent};
        if (!own)
            outcome.graph_changed = relay::circuit::apply_node_record(*manager.circuits, *source.relay, node).changed;
        return outcome;
    }
    if (own) return NodeNoticeOutcome{.kind = NodeNoticeOutcome::Kind::OwnIdentityLeft};
    return apply_departure(manager, source, node);
}

void learn_gossip_route(NetworkManager& manager, const connection::RelayConnection& relay_connection,
                        std::string_view sender) {
    relay::circuit::CircuitManager& circuits = *manager.circuits;
    {
        std::shared_lock guard(circuits.route_graph_lock);
        if (circuits.route_graph.nodes.contains(sender)) return;
    }
    std::optional<std::string> relay;
    if (const auto& cell = relay_connection.channel_view.relay_identity) relay = connection::read_relay_identity(*cell);
    if (!relay || relay->empty()) {
        post_network_event(manager, "RX: relay identity unavailable for gossip learning");
        return;
    }
    {
        std::unique_lock guard(circuits.route_graph_lock);
        relay::routing::route_graph_add_node(circuits.route_graph,
                                             relay::dht::new_node_record(std::string(sender), "0.0.0.0", 0, 0));
        relay::routing::route_graph_add_edge(circuits.route_graph, *relay, sender, kGossipLinkCapacity,
                                             kGossipLinkWeight);
        relay::routing::route_graph_add_edge(circuits.route_graph, sender, *relay, kGossipLinkCapacity,
                                             kGossipLinkWeight);
    }
    circuits.route_graph_version.fetch_add(1, std::memory_order_acq_rel);
    circuits.route_change_notify.notify_waiters();
    relay::circuit::signal_circuit_change(circuits);
    manager.routes_changed.notify_one();
    post_network_event(manager, fmt::format("RX GOSSIP LEARN: {} now routable via relay {}", short_text_prefix(sender),
                                            short_text_prefix(*relay)));
}

rt::Task<void> restore_identity_route(std::shared_ptr<NetworkManager> manager, std::string identity) {
    auto announcing = announce::announce_identity_on_relays(manager, identity);
    auto announced = co_await std::move(announcing);
    if (!announced) {
        post_network_event(*manager, fmt::format("Failed to restore identity route for {}: {}",
                                                 short_text_prefix(identity), announced.error().message()));
    }
}

std::uint64_t quarantine_circuits_through_relay(NetworkManager& manager, std::string_view relay,
                                                std::optional<std::string_view> home_relay) {
    std::vector<relay::circuit::CircuitId> through;
    manager.circuits->circuits.for_each(
        [&](const relay::circuit::CircuitId& id, const relay::circuit::CircuitRecord& c) {
            if (c.retired) return;
            const bool passes = std::ranges::any_of(c.path, [&](const relay::dht::NodeRecord& hop) {
                return hop.identity == relay || (home_relay && hop.identity == *home_relay);
            });
            if (passes) through.push_back(id);
        });
    std::uint64_t marked = 0;
    for (const auto& id : through)
        if (relay::circuit::request_circuit_reverification(*manager.circuits, id, true)) ++marked;
    return marked;
}

bool relay_has_stale_connection(const NetworkManager& manager, std::string_view relay) {
    bool stale = false;
    manager.relay_connections->for_each(
        [&](const std::string&, const std::shared_ptr<connection::RelayConnection>& entry) {
            if (stale || !entry) return;
            const auto& view = entry->channel_view;
            if (!view.relay_identity || connection::read_relay_identity(*view.relay_identity) != relay) return;
            stale = !view.transport || !view.transport->is_alive();
        });
    return stale;
}

}  // namespace korvane::corvat::network::receiver
