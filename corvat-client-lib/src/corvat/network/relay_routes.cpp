#include "corvat/network/relay_routes.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/maintenance_steps.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/records/value_types.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/eligibility.hpp"
#include "relay/circuit/route_selection.hpp"
#include "relay/dht/node_record.hpp"
#include "relay/routing/route_graph.hpp"

namespace korvane::corvat::network {

namespace {

namespace circuit = relay::circuit;
using texts::NetworkError;
using RouteKind = circuit::SessionRouteError::Kind;

constexpr std::string_view kUnknownAddress = "0.0.0.0";

std::shared_ptr<connection::RelayConnection> pool_entry(const NetworkManager& manager, std::string_view relay) {
    std::shared_ptr<connection::RelayConnection> found;
    manager.relay_connections->visit(relay,
                                     [&](const std::shared_ptr<connection::RelayConnection>& entry) { found = entry; });
    return found;
}

bool connection_alive(const connection::RelayConnection& relay_connection) {
    const auto& transport = relay_connection.channel_view.transport;
    return transport && transport->is_alive();
}

struct NodeAddress {
    std::string address{kUnknownAddress};
    std::uint16_t port = 0;
};

// "192.0.2.1:443" or "[2001:db8::1]:443"; port 0 names no relay.
std::optional<NodeAddress> parse_socket_address(std::string_view text) {
    const auto parsed = platform::records::parse_socket_address(text);
    if (!parsed || parsed->port == 0) return std::nullopt;
    return NodeAddress{parsed->address.to_string(), parsed->port};
}

std::optional<NodeAddress> remote_address(const connection::RelayTransport& transport) {
    if (!transport.is_alive()) return std::nullopt;
    const auto handle = transport.connection();
    if (!handle) return std::nullopt;
    const auto remote = handle->connection_remote_address();
    // A dual-stack socket reports IPv4 peers in their mapped form.
    auto address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return NodeAddress{address.to_string(), remote.port()};
}

// Both nodes and the links each way, under the route graph's write lock.
void link_identity_and_relay(circuit::CircuitManager& circuits, std::string_view key, std::string_view relay,
                             const NodeAddress& relay_address, std::uint64_t flag) {
    const std::unique_lock graph_guard(circuits.route_graph_lock);
    auto& graph = circuits.route_graph;
    relay::routing::route_graph_add_node(
        graph, relay::dht::new_node_record(std::string(key), std::string(kUnknownAddress), 0, 0));
    relay::routing::route_graph_add_node(
        graph, relay::dht::new_node_record(std::string(relay), relay_address.address, relay_address.port,
                                           relay::dht::relay_node_type));
    relay::routing::route_graph_add_edge(graph, key, relay, kConfirmedRouteWeight, flag);
    relay::routing::route_graph_add_edge(graph, relay, key, kConfirmedRouteWeight, flag);
}

}  // namespace

std::optional<connection::RelayIdentityView> relay_identity_view(const NetworkManager& manager,
                                                                 const connection::RelayConnection& relay_connection,
                                                                 std::string_view key) {
    const auto token = identity_peer_sessions(manager, key);
    if (!token || !relay_connection.identities) return std::nullopt;
    std::optional<connection::RelayIdentityView> view;
    relay_connection.identities->visit(key, [&](const connection::RelayIdentityView& record) {
        if (record.peer_sessions == token) view = record;
    });
    return view;
}

std::optional<RelayIdentityDelivery> relay_identity_delivery_view(const NetworkManager& manager,
                                                                  const connection::RelayConnection& relay_connection,
                                                                  std::string_view key) {
    std::shared_ptr<relay::circuit::PeerSessionManager> token;
    RelayIdentityDelivery delivery;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) {
        token = entry.peer_sessions;
        delivery.access_control = entry.access_control;
        delivery.receiver = entry.receiver;
    });
    if (!token || !relay_connection.identities) return std::nullopt;
    bool found = false;
    relay_connection.identities->visit(key, [&](const connection::RelayIdentityView& record) {
        if (record.peer_sessions != token) return;
        delivery.view = record;
        found = true;
    });
    if (!found) return std::nullopt;
    return delivery;
}

namespace {

// The identity's view on the live connection of the first relay `relay`.
std::expected<connection::RelayIdentityView, circuit::SessionRouteError> view_at_first_hop(
    const NetworkManager& manager, std::string_view relay, std::string_view key) {
    const auto relay_connection = pool_entry(manager, relay);
    if (!relay_connection || !connection_alive(*relay_connection)) {
        return std::unexpected(circuit::SessionRouteError{RouteKind::FirstHopDisconnected, {}});
    }
    auto view = relay_identity_view(manager, *relay_connection, key);
    if (!view) return std::unexpected(circuit::SessionRouteError{RouteKind::FirstHopDisconnected, {}});
    if (view->channel_identity != key) {
        return std::unexpected(circuit::SessionRouteError{RouteKind::IdentityMismatch, {}});
    }
    return std::move(*view);
}

}  // namespace

std::expected<FirstHop, circuit::SessionRouteError> first_hop_connection(const NetworkManager& manager,
                                                                         std::string_view circuit_id,
                                                                         std::string_view key) {
    auto relay = circuit::circuit_first_hop(*manager.circuits, circuit_id);
    if (!relay) return std::unexpected(circuit::SessionRouteError{RouteKind::FirstHopUnknown, {}});
    auto view = view_at_first_hop(manager, *relay, key);
    if (!view) return std::unexpected(view.error());
    return FirstHop{std::move(*relay), std::move(*view)};
}

std::expected<connection::RelayIdentityView, circuit::SessionRouteError> first_hop_identity_view(
    const NetworkManager& manager, std::string_view circuit_id, std::string_view key) {
    auto hop = first_hop_connection(manager, circuit_id, key);
    if (!hop) return std::unexpected(hop.error());
    return std::move(hop->view);
}

std::optional<connection::RelayIdentityView> any_connected_relay(const NetworkManager& manager) {
    // Copied out first: the transport's lock is never taken under a shard
    // lock of the pool.
    std::vector<std::shared_ptr<connection::RelayConnection>> entries;
    manager.relay_connections->for_each(
        [&](const std::string&, const std::shared_ptr<connection::RelayConnection>& entry) {
            entries.push_back(entry);
        });
    for (const auto& entry : entries) {
        if (connection_alive(*entry)) return entry->channel_view;
    }
    return std::nullopt;
}

std::string to_string(const RouteError& error) {
    if (const auto* network = std::get_if<NetworkError>(&error)) return std::string(texts::to_string(*network));
    return std::get<circuit::RouteSelectionError>(error).message();
}

std::expected<platform::text::SharedText, RouteError> route_to_target(
    NetworkManager& manager, std::string_view key, std::string_view target, std::uint64_t packet_bytes,
    std::optional<std::string_view> explicit_circuit) {
    const auto identity = registered_identity(manager, key);
    if (!identity) return std::unexpected(RouteError{NetworkError::RouteIdentityNotRegistered});
    auto route = circuit::route_to_target_key(*manager.circuits, target, packet_bytes, kRouteBaseDifficulty,
                                              identity->public_key(), explicit_circuit);
    if (!route) return std::unexpected(RouteError{std::move(route.error())});
    return std::move(*route);
}

platform::runtime::Duration route_wait_limit(const NetworkManager& manager) {
    const platform::runtime::Duration ceiling = kRouteWaitCeiling;
    return std::min(circuit::circuit_setup_timeout(*manager.circuits), ceiling);
}

bool request_target_circuits(NetworkManager& manager, std::string_view key) {
    const auto identity = registered_identity(manager, key);
    if (!identity) return false;
    bool requested = false;
    manager.circuit_request_cache.get_or_insert_with(std::string(key), [&] {
        requested = true;
        return true;
    });
    if (!requested) return false;
    const auto node = relay::dht::new_node_record(std::string(key), std::string(kUnknownAddress), 0, 0);
    const auto retest_age = std::chrono::seconds(manager.network_config->routing.first_ping_delay_seconds);
    verify_pending_circuits(manager, identity, node, live_relay_links(manager), std::nullopt, retest_age);
    return true;
}

std::expected<RouteConfirmation, NetworkError> confirm_relay_route(
    NetworkManager& manager, connection::RelayConnection& relay_connection, std::string_view key,
    const connection::RelayIdentityView& view, const std::shared_ptr<relay::circuit::PeerSessionManager>& token) {
    const std::lock_guard guard(manager.identity_lock);
    const auto current = identity_peer_sessions(manager, key);
    if (!current || current != token) return RouteConfirmation::NotCurrent;
    const auto relay = view.relay_identity ? connection::read_relay_identity(*view.relay_identity) : std::nullopt;
    if (!relay) return std::unexpected(NetworkError::RelayIdentityMissingAfterHandshake);
    const auto address = view.transport ? remote_address(*view.transport) : std::nullopt;
    if (!address) return std::unexpected(NetworkError::RelayDisconnectedBeforeRouteConfirmation);

    link_identity_and_relay(*manager.circuits, key, *relay, *address, kConfirmedRouteFlag);
    circuit::signal_circuit_change(*manager.circuits);
    manager.routes_changed.notify_one();
    relay_connection.identities->insert(std::string(key), view);
    return RouteConfirmation::Confirmed;
}

void add_relay_route(NetworkManager& manager, std::string_view relay, std::string_view relay_address,
                     std::string_view key, std::uint64_t flag) {
    const auto relay_connection = pool_entry(manager, relay);
    std::optional<NodeAddress> address;
    if (relay_connection && relay_connection->channel_view.transport) {
        address = remote_address(*relay_connection->channel_view.transport);
    }
    if (!address) address = parse_socket_address(relay_address);
    link_identity_and_relay(*manager.circuits, key, relay, address.value_or(NodeAddress{}), flag);
}

std::expected<void, NetworkError> verify_prepared_live_session(const NetworkManager& manager,
                                                               const PreparedLiveSession& session) {
    const auto token = identity_peer_sessions(manager, session.identity);
    if (!token || token != session.registration || !session.session ||
        !circuit::peer_session_still_valid(*token, session.peer, session.session) ||
        !circuit::circuit_serves_pair(*manager.circuits, session.circuit, session.identity, session.peer)) {
        return std::unexpected(NetworkError::PreparedLiveSessionNotCurrent);
    }
    const auto relay_connection = pool_entry(manager, session.first_hop);
    if (!relay_connection || !connection_alive(*relay_connection) || !relay_connection->identities) {
        return std::unexpected(NetworkError::PreparedLiveSessionFirstHopChanged);
    }
    const auto record = relay_connection->identities->get(session.identity);
    if (!record || record->peer_sessions != session.registration || record->channel_identity != session.identity ||
        !record->transport || record->transport->connection_id() != session.first_hop_connection) {
        return std::unexpected(NetworkError::PreparedLiveSessionFirstHopChanged);
    }
    return {};
}

}  // namespace korvane::corvat::network
