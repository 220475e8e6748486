// How the network manager turns a relay connection's records into the views
// the send and receive paths use, and how it enters, finds and re-checks
// routes: the view of a local identity on a relay connection (only while it
// belongs to the identity's current registration), the first hop of a
// circuit, any live relay, routes to a peer through the circuit manager,
// how long a caller waits for one, route confirmation after a relay
// authenticated an identity's channel (the route graph's pair of links
// between identity and relay, and the view recorded on the connection),
// the relay route the pool adds for a new connection, and the re-check of a
// prepared live session before each send over it.
//
// Route confirmation holds `identity_lock` throughout, so it never
// interleaves with a registration change; the route graph's lock is taken
// only for its own update, never under a shard lock of the pool.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/connection/relay_identity_view.hpp"
#include "corvat/network/texts/network_error.hpp"
#include "platform/text/shared_text.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/circuit_record.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/circuit/route_selection_error.hpp"
#include "relay/circuit/session_route_error.hpp"
#include "relay/pow/difficulty.hpp"
#include "relay/session/authenticated_session.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// The links route confirmations add between an identity and a relay.
inline constexpr std::uint64_t kConfirmedRouteWeight = 1'000'000;
inline constexpr std::uint64_t kConfirmedRouteFlag = 1;
// The longest a caller waits for a route.
inline constexpr std::chrono::seconds kRouteWaitCeiling{10};

// The difficulty route selection starts from for every send.
inline constexpr relay::pow::Difficulty kRouteBaseDifficulty{
    .express = true, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 1, .hash_len_chars = 32};

// The identity's view on the connection, while its registration is the one
// the view was made for.
std::optional<connection::RelayIdentityView> relay_identity_view(const NetworkManager& manager,
                                                                 const connection::RelayConnection& relay_connection,
                                                                 std::string_view key);

struct RelayIdentityDelivery {
    connection::RelayIdentityView view;
    std::shared_ptr<const relay::access_control::AccessControl> access_control;
    std::shared_ptr<events::IdentityReceiver> receiver;  // none until attached
};

// The same from one look-up of the identity, with what the inbound paths
// decide delivery by.
std::optional<RelayIdentityDelivery> relay_identity_delivery_view(const NetworkManager& manager,
                                                                  const connection::RelayConnection& relay_connection,
                                                                  std::string_view key);

struct FirstHop {
    platform::text::SharedText relay;
    connection::RelayIdentityView view;
};

// The circuit's first relay and the identity's view on its connection:
// FirstHopUnknown for a circuit without one, FirstHopDisconnected when that
// relay has no live connection or no current view of the identity,
// IdentityMismatch when the view is another identity's.
std::expected<FirstHop, relay::circuit::SessionRouteError> first_hop_connection(const NetworkManager& manager,
                                                                                std::string_view circuit,
                                                                                std::string_view key);
std::expected<connection::RelayIdentityView, relay::circuit::SessionRouteError> first_hop_identity_view(
    const NetworkManager& manager, std::string_view circuit, std::string_view key);

// The channel view of the first live relay connection met.
std::optional<connection::RelayIdentityView> any_connected_relay(const NetworkManager& manager);

// Why no route was found: the identity is not registered, or route
// selection found none.
using RouteError = std::variant<texts::NetworkError, relay::circuit::RouteSelectionError>;
std::string to_string(const RouteError& error);

// A circuit from the registered identity to `target` for a packet of
// `packet_bytes`, the given circuit when one is named. The id is shared with
// the route's lease.
std::expected<platform::text::SharedText, RouteError> route_to_target(
    NetworkManager& manager, std::string_view key, std::string_view target, std::uint64_t packet_bytes,
    std::optional<std::string_view> explicit_circuit = std::nullopt);

// The circuit set-up time-out, at most 10 s.
platform::runtime::Duration route_wait_limit(const NetworkManager& manager);

// False when the identity is not registered or its circuits were requested
// less than 100 ms ago; otherwise the request is recorded and the
// identity's circuits due for a verification through a live relay are
// verified (`verify_pending_circuits`, re-testing those not checked since
// the routing setting `first_ping_delay_seconds`).
bool request_target_circuits(NetworkManager& manager, std::string_view key);

enum class RouteConfirmation : std::uint8_t { Confirmed, NotCurrent };

// After `relay_connection`'s relay authenticated the identity's channel
// (`view`) for the registration `token`: NotCurrent, changing nothing, when
// that registration is no longer the identity's; otherwise both links
// enter the route graph, the circuit change is signalled, `routes_changed`
// woken and the view recorded on the connection. Fails before touching the
// graph when the relay's identity is unknown ("relay identity missing after
// handshake") or the connection is gone ("relay disconnected before route
// confirmation").
std::expected<RouteConfirmation, texts::NetworkError> confirm_relay_route(
    NetworkManager& manager, connection::RelayConnection& relay_connection, std::string_view key,
    const connection::RelayIdentityView& view, const std::shared_ptr<relay::circuit::PeerSessionManager>& token);

// The links between the identity and the relay the pool connected to, at
// the connection's remote address (else `relay_address` parsed, else
// "0.0.0.0" port 0), with `flag`.
void add_relay_route(NetworkManager& manager, std::string_view relay, std::string_view relay_address,
                     std::string_view key, std::uint64_t flag);

// What the send path prepared for a live session.
struct PreparedLiveSession {
    std::string identity;
    std::string peer;
    std::shared_ptr<relay::session::AuthenticatedSession> session;
    relay::circuit::CircuitId circuit;
    std::string first_hop;
    // The stable id of the QUIC connection the first hop used.
    std::uint64_t first_hop_connection = 0;
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
};

// PreparedLiveSessionNotCurrent when the registration, the peer session or
// the circuit no longer hold; PreparedLiveSessionFirstHopChanged when the
// first hop's connection or its view of the identity did.
std::expected<void, texts::NetworkError> verify_prepared_live_session(const NetworkManager& manager,
                                                                      const PreparedLiveSession& session);

}  // namespace korvane::corvat::network
