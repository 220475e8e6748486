// The network manager's bookkeeping of its relay connections: which
// connection answers for a relay name (a relay reached twice keeps its
// older live connection), which relays failed lately and how long each
// waits before the pool tries it again, what a relay's disconnect does to
// the circuits through it and to the identities on it, and how a change of
// the host's network resets the back-off and re-probes every connection.
//
// Entries of `relay_connections` are replaced and removed only while the
// entry is still the connection the caller means, decided under the
// shard's lock, so a disconnect racing with a reconnect of the same relay
// never removes the new connection. No transport lock is taken under a
// shard lock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::pool {

// Enters `connection` under the relay's authenticated identity. False when
// another live QUIC connection is registered for that identity: it stays,
// is entered under `relay` too, "Relay {} at {} is already connected via
// {}; closing the duplicate endpoint" is posted, and the caller closes
// `connection`. A dead or identical registered connection is replaced.
bool register_relay_connection(NetworkManager& manager, std::string_view relay_identity, std::string_view relay,
                               std::shared_ptr<connection::RelayConnection> connection);

// Counts a failed attempt on `relay` (a relay fault or a path fault) and
// posts "Failed to connect {} ({} failure #{}): {}"; while no relay is
// connected every identity's listener also gets `RelayConnectFailed`.
void record_relay_failure(NetworkManager& manager, std::string_view relay, std::string_view error, bool relay_fault);

// The time `relay` must still wait before the pool tries it again; none
// when it may be tried now.
std::optional<platform::runtime::Duration> relay_backoff_remaining(const NetworkManager& manager,
                                                                   std::string_view relay);

// The relay's connection ended: `names` are the names it was entered under
// (its identities and its address), `identities` its identity table and
// `closed_locally` whether it ended by a close of ours. Its entries go, the
// circuits through the relay are retired unless another connection to the
// same relay remains, the identities it carried lose its bandwidth policy,
// the scheduler is woken to reconnect, an unexpected end counts as a path
// failure, and the application hears whether relays remain.
void handle_relay_disconnect(NetworkManager& manager, const std::shared_ptr<connection::RelayConnection>& connection,
                             const std::vector<std::string>& names,
                             const std::shared_ptr<connection::AuthenticatedIdentities>& identities,
                             bool closed_locally);

// Forgets every failure and wakes the relay step.
void reset_relay_backoff(NetworkManager& manager);

// Each entry whose connection is down leaves the pool, unless its name
// answers for another connection by then. The disconnect of such a
// connection still runs its own bookkeeping when its tasks end.
void forget_closed_relay_connections(NetworkManager& manager);

// The host's network changed: the failures are forgotten, the relay step is
// woken, and unless one already runs a re-probe of every relay connection
// starts on the manager's runtime.
void handle_network_change(const std::shared_ptr<NetworkManager>& manager);

}  // namespace korvane::corvat::network::pool
