// The relay connection pool: keeps the client attached to enough relays.
// The relay step of every scheduler tick decides whether to connect and
// which relays to try (the seed relays and the relays that connected once,
// shuffled, leaving out those connected, connecting or backing off); one
// detached connect task per chosen relay prepares the way, connects over
// QUIC, runs the channel handshake, confirms every registered identity's
// route and registers the connection; after a change of the host's network
// every live connection is probed and the dead ones are closed.
//
// The pool has no object of its own: it works on the network manager's
// tables, notifiers and clock. Every period, back-off and time limit reads
// the manager's clock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::pool {

// Between two relay steps that try relays: while no relay is connected,
// and once one is.
inline constexpr std::chrono::seconds kUnattachedAttemptPeriod{5};
inline constexpr std::chrono::seconds kAttachedAttemptPeriod{60};
// The channel handshake of a new connection.
inline constexpr std::chrono::seconds kChannelHandshakeLimit{15};

// What the scheduler keeps for its relay step.
struct RelayStepState {
    std::optional<platform::runtime::Instant> last_attempt;
    platform::runtime::Instant next_due{};
};

// The relay step of a scheduler tick: starts one connect task for each of
// up to (target - connected) available relays, at most once per period,
// and posts "[{}] Relays: {}/{}. Connecting {} available relay(s)". Nothing
// while no identity is registered or the target is met.
void maintain_relay_connections(const std::shared_ptr<NetworkManager>& manager, RelayStepState& state);

// Posts "Connecting to relay: {}...", connects, and posts "Connection to {}
// failed or backed off" when no live connection to the relay results.
platform::runtime::Task<void> relay_connect_task(std::shared_ptr<NetworkManager> manager, std::string relay);

// True when a live connection to `relay` exists at the end, the one found
// or a new one. A failed attempt is recorded against the relay.
platform::runtime::Task<bool> establish_relay_connection(std::shared_ptr<NetworkManager> manager, std::string relay);

// Probes each given connection at once; one that fails is reported "Relay
// {} path is dead after network change: {}" and closed. Then the scheduler
// is woken to re-plan circuits and refill the pool.
platform::runtime::Task<void> reprobe_relays_after_network_change(
    std::shared_ptr<NetworkManager> manager,
    std::vector<std::pair<std::string, std::shared_ptr<connection::RelayConnection>>> connections);

}  // namespace korvane::corvat::network::pool
