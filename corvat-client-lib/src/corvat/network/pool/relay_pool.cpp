#include "corvat/network/pool/relay_pool.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <asio/ip/address.hpp>
#include <expected>
#include <limits>
#include <random>
#include <unordered_set>

#include "corvat/client/relay_channel/relay_channel.hpp"
#include "corvat/client/relay_channel/relay_handshake.hpp"
#include "corvat/network/connected_relays.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "corvat/network/pool/relay_connect_error.hpp"
#include "corvat/network/receiver/messages/inbound_messages.hpp"
#include "corvat/network/receiver/relay_receiver.hpp"
#include "corvat/network/relay_channel_authentication.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/runtime/task_set.hpp"
#include "relay/transport/quic_client/connect_race.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::pool {

namespace {

namespace rt = platform::runtime;
using client::relay_channel::ChannelIdentity;
using connection::RelayConnection;
using connection::RelayTransport;
using ConnectionPtr = std::shared_ptr<RelayConnection>;

bool is_open(const RelayConnection& relay_connection) {
    const auto& transport = relay_connection.channel_view.transport;
    return transport && transport->is_alive();
}

bool is_stopping(const NetworkManager& manager) {
    return manager.shutdown.borrow();
}

// The seed relays in their order, then the relays that connected once,
// each once, shuffled.
std::vector<std::string> relay_candidates(const NetworkManager& manager) {
    std::vector<std::string> candidates;
    std::unordered_set<std::string> seen;
    for (const std::string& relay : manager.seed_relays) {
        if (seen.insert(relay).second) candidates.push_back(relay);
    }
    std::vector<std::string> known = manager.known_relays.values();
    std::ranges::sort(known);
    for (std::string& relay : known) {
        if (seen.insert(relay).second) candidates.push_back(std::move(relay));
    }
    thread_local std::mt19937_64 shuffler{std::random_device{}()};
    std::ranges::shuffle(candidates, shuffler);
    return candidates;
}

bool relay_available(const NetworkManager& manager, const std::string& relay) {
    if (const auto entry = manager.relay_connections->get(relay); entry && is_open(**entry)) return false;
    if (manager.connecting_relays.contains(relay)) return false;
    return !relay_backoff_remaining(manager, relay).has_value();
}

std::uint64_t elapsed_ms(rt::Instant start, rt::Instant end) {
    if (end <= start) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// "IP address:port", the IPv6 address in brackets.
std::string socket_address_text(const asio::ip::udp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Takes the relay out of `connecting_relays` on every way out of the
// attempt that put it there.
class ConnectingMark {
public:
    ConnectingMark(NetworkManager& manager, std::string relay) : manager_(manager), relay_(std::move(relay)) {}
    ~ConnectingMark() { manager_.connecting_relays.remove(relay_); }
    ConnectingMark(const ConnectingMark&) = delete;
    ConnectingMark& operator=(const ConnectingMark&) = delete;

private:
    NetworkManager& manager_;
    std::string relay_;
};

// A connection whose channel handshake is done and whose identities were
// confirmed: none when the network began to stop meanwhile.
struct OpenedRelay {
    ConnectionPtr connection;
    std::vector<std::string> confirmed;
};
using OpenOutcome = std::expected<std::optional<OpenedRelay>, RelayConnectError>;

rt::Task<std::expected<std::shared_ptr<RelayTransport>, RelayConnectError>> connect_transport(
    std::shared_ptr<NetworkManager> manager, std::string relay, rt::Duration limit) {
    using Kind = RelayConnectError::Kind;
    auto& clock = *manager->clock;
    if (const auto& connector = manager->relay_connector) {
        auto prepared = co_await rt::timeout(clock, limit, connector->prepare_underlay(relay));
        if (!prepared) co_return std::unexpected(RelayConnectError{Kind::UnderlayTimedOut, {}, limit});
        if (!*prepared) co_return std::unexpected(RelayConnectError{Kind::Underlay, prepared->error()});
        auto connected = co_await rt::timeout(clock, limit, connector->connect(relay, manager->network_config));
        if (!connected) co_return std::unexpected(RelayConnectError{Kind::ConnectTimedOut, {}, limit});
        if (!*connected) co_return std::unexpected(RelayConnectError{Kind::Connect, connected->error()});
        co_return std::make_shared<RelayTransport>(std::move(**connected));
    }
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary twice.
    relay::transport::ClientEnvironment environment;
    auto connect =
        relay::transport::connect_relay(manager->network_config->quic, relay, std::move(environment), manager->clock);
    auto connected = co_await rt::timeout(clock, limit, std::move(connect));
    if (!connected) co_return std::unexpected(RelayConnectError{Kind::ConnectTimedOut, {}, limit});
    if (!*connected) co_return std::unexpected(RelayConnectError{Kind::Connect, connected->error().message()});
    co_return std::make_shared<RelayTransport>(std::move(**connected));
}

// Confirms every registered identity on the new connection, in key order:
// the identities confirmed, or the last error when none was and one failed.
rt::Task<std::expected<std::vector<std::string>, std::string>> confirm_identity_routes(
    std::shared_ptr<NetworkManager> manager, ConnectionPtr relay_connection, std::string relay) {
    std::vector<std::string> keys = manager->identities.keys();
    std::ranges::sort(keys);
    if (keys.empty()) co_return std::unexpected(std::string(kNoIdentityToAnnounce));
    std::vector<std::string> confirmed;
    std::optional<std::string> last_error;
    for (const std::string& key : keys) {
        auto identity_entry = registered_channel_identity(*manager, key);
        if (!identity_entry) continue;
        auto outcome = co_await authenticate_relay_channel(manager, relay_connection, key, std::move(*identity_entry));
        const auto identity = texts::short_text_prefix(key);
        if (!outcome) {
            std::string error = outcome.error().message();
            post_network_event(
                *manager, fmt::format("Relay {} did not confirm identity route for {}: {}", relay, identity, error));
            last_error = std::move(error);
        } else if (*outcome == RouteConfirmation::NotCurrent) {
            post_network_event(*manager, fmt::format("Relay {} route confirmation for {} deferred: identity "
                                                     "re-registered",
                                                     relay, identity));
        } else {
            confirmed.push_back(key);
        }
    }
    if (confirmed.empty() && last_error) co_return std::unexpected(std::move(*last_error));
    co_return confirmed;
}

// The attempt from the underlay preparation to the confirmed identities.
rt::Task<OpenOutcome> open_relay_channel(std::shared_ptr<NetworkManager> manager, std::string relay,
                                         ChannelIdentity channel_identity) {
    using Kind = RelayConnectError::Kind;
    auto& clock = *manager->clock;
    const rt::Instant start = clock.now();
    const rt::Duration limit = std::chrono::milliseconds(manager->network_config->quic.idle_timeout_ms);

    auto transport = co_await connect_transport(manager, relay, limit);
    if (!transport) co_return std::unexpected(std::move(transport.error()));

    client::relay_channel::ChannelSetup setup{
        .connection = relay,
        .transport = *transport,
        .owner = std::move(channel_identity),
        .circuits = manager->circuits,
        .client_max_bytes_per_second = client::relay_channel::client_max_bytes_per_second(*manager->network_config),
    };
    auto handshake = client::relay_channel::run_relay_channel_handshake(std::move(setup));
    auto view = co_await rt::timeout(clock, kChannelHandshakeLimit, std::move(handshake));
    if (!view || !*view) {
        (*transport)->close();
        if (!view) co_return std::unexpected(RelayConnectError{Kind::HandshakeUnanswered, {}, kChannelHandshakeLimit});
        co_return std::unexpected(RelayConnectError{Kind::Handshake, view->error().message()});
    }
    if (is_stopping(*manager)) {
        (*transport)->close();
        co_return std::nullopt;
    }

    auto relay_connection = std::make_shared<RelayConnection>();
    relay_connection->channel_view = std::move(**view);
    relay_connection->connect_latency_ms = elapsed_ms(start, clock.now());
    relay_connection->identities->insert(relay_connection->channel_view.channel_identity.str(),
                                         relay_connection->channel_view);
    post_network_event(*manager, fmt::format("QUIC connected to relay {} in {}ms; confirming identity routes", relay,
                                             relay_connection->connect_latency_ms));

    auto confirmed = co_await confirm_identity_routes(manager, relay_connection, relay);
    if (!confirmed) {
        (*transport)->close();
        co_return std::unexpected(RelayConnectError{Kind::RouteConfirmation, std::move(confirmed.error())});
    }
    co_return OpenedRelay{std::move(relay_connection), std::move(*confirmed)};
}

// The connection's receiver, which reports the connection's end here.
void start_relay_receiver(const std::shared_ptr<NetworkManager>& manager, const std::string& relay,
                          const OpenedRelay& opened, std::optional<std::string> second_key) {
    std::vector<std::string> names = opened.confirmed;
    names.push_back(relay);
    receiver::RelayReceiverInputs inputs{
        .manager = manager,
        .relay_connection = opened.connection,
        .relay = relay,
        .second_key = std::move(second_key),
        .names = std::move(names),
        .message_path = receiver::inbound_message_path(),
        .on_disconnect =
            [](NetworkManager& m, const ConnectionPtr& ended, const std::vector<std::string>& ended_names,
               bool closed_locally) {
                handle_relay_disconnect(m, ended, ended_names, ended->identities, closed_locally);
            },
    };
    manager->background_tasks.spawn(receiver::run_relay_receiver(std::move(inputs)));
}

// The new connection enters the pool, the identities it confirmed hear of
// it and its receiver starts; false when it is refused.
bool register_opened_relay(const std::shared_ptr<NetworkManager>& shared, const std::string& relay,
                           const OpenedRelay& opened) {
    NetworkManager& manager = *shared;
    const ConnectionPtr& relay_connection = opened.connection;
    const auto& transport = relay_connection->channel_view.transport;
    manager.relay_failures->remove(relay);
    if (!transport->is_alive()) {
        transport->close();
        post_network_event(manager, fmt::format("Relay {} lost its QUIC connection before registration", relay));
        return false;
    }
    std::optional<std::string> relay_identity;
    if (const auto& cell = relay_connection->channel_view.relay_identity) relay_identity = read_relay_identity(*cell);
    if (relay_identity && relay_identity->empty()) relay_identity.reset();
    if (relay_identity && !register_relay_connection(manager, *relay_identity, relay, relay_connection)) {
        transport->close();
        return false;
    }
    manager.relay_connections->insert(relay, relay_connection);
    manager.known_relays.insert(relay);
    post_network_event(
        manager, fmt::format("Relay {} connected; {} identity route(s) confirmed", relay, opened.confirmed.size()));

    for (const std::string& key : opened.confirmed) {
        for (auto& listener : event_recipients(manager, key))
            post_event_to_listener(manager, std::move(listener),
                                   events::RelayConnected{relay, relay_connection->connect_latency_ms});
        if (auto view = relay_identity_view(manager, *relay_connection, key)) {
            if (auto published = publish_bandwidth_assignment(manager, key, *view); !published) {
                post_network_event(manager, fmt::format("Authenticated bandwidth state unavailable: {}",
                                                        texts::to_string(published.error())));
            }
        }
        manager.pending_announcements.remove(key);
    }
    manager.relay_connected.notify_waiters();

    std::optional<std::string> second_key;
    if (const auto handle = transport->connection()) {
        std::string remote = socket_address_text(handle->connection_remote_address());
        if (remote != relay) {
            manager.relay_connections->insert(remote, relay_connection);
            second_key = std::move(remote);
        }
    }
    start_relay_receiver(shared, relay, opened, std::move(second_key));
    if (relay_identity) {
        for (const std::string& key : opened.confirmed)
            add_relay_route(manager, *relay_identity, relay, key, kConfirmedRouteFlag);
    }
    relay::circuit::signal_circuit_change(*manager.circuits);
    manager.routes_changed.notify_one();
    return true;
}

struct ProbeOutcome {
    std::string relay;
    ConnectionPtr connection;
    std::expected<void, std::string> outcome;
};

rt::Task<ProbeOutcome> probe_one(std::string relay, ConnectionPtr entry) {
    auto probe = client::relay_channel::probe_relay_path_liveness(entry->channel_view);
    auto verdict = co_await std::move(probe);
    std::expected<void, std::string> outcome;
    if (!verdict.alive) outcome = std::unexpected(verdict.alive.error().message());
    co_return ProbeOutcome{std::move(relay), std::move(entry), std::move(outcome)};
}

}  // namespace

void maintain_relay_connections(const std::shared_ptr<NetworkManager>& manager, RelayStepState& state) {
    if (manager->identities.empty()) return;
    const std::size_t connected = distinct_connected_relays(*manager).size();
    const std::size_t target = manager->target_relay_count;
    if (connected >= target) return;

    const rt::Instant now = manager->clock->now();
    const rt::Duration period =
        connected == 0 ? rt::Duration(kUnattachedAttemptPeriod) : rt::Duration(kAttachedAttemptPeriod);
    if (state.last_attempt && now - *state.last_attempt < period) {
        state.next_due = *state.last_attempt + period;
        return;
    }
    state.last_attempt = now;

    const std::size_t wanted = target - connected;
    std::vector<std::string> kept;
    for (std::string& relay : relay_candidates(*manager)) {
        if (kept.size() >= wanted) break;
        if (relay_available(*manager, relay)) kept.push_back(std::move(relay));
    }
    if (!kept.empty()) {
        post_network_event(*manager, fmt::format("[{}] Relays: {}/{}. Connecting {} available relay(s)",
                                                 manager->log_label, connected, target, kept.size()));
    }
    for (std::string& relay : kept)
        manager->runtime.spawn(relay_connect_task(manager, std::move(relay)));
    state.next_due = now + period;
}

rt::Task<void> relay_connect_task(std::shared_ptr<NetworkManager> manager, std::string relay) {
    post_network_event(*manager, fmt::format("Connecting to relay: {}...", relay));
    const bool connected = co_await establish_relay_connection(manager, relay);
    if (!connected) post_network_event(*manager, fmt::format("Connection to {} failed or backed off", relay));
    co_return;
}

rt::Task<bool> establish_relay_connection(std::shared_ptr<NetworkManager> manager, std::string relay) {
    if (is_stopping(*manager)) co_return false;
    if (const auto entry = manager->relay_connections->get(relay)) {
        if (is_open(**entry)) co_return true;
        manager->relay_connections->remove_if(relay, [&](const ConnectionPtr& current) { return current == *entry; });
    }
    if (!manager->connecting_relays.insert(relay)) co_return false;
    const ConnectingMark mark(*manager, relay);
    if (relay_backoff_remaining(*manager, relay)) co_return false;
    const auto first = first_registered_identity(*manager);
    if (!first) co_return false;
    auto channel_identity = registered_channel_identity(*manager, first->key);
    if (!channel_identity) co_return false;

    auto opened = co_await open_relay_channel(manager, relay, std::move(*channel_identity));
    if (!opened) {
        const RelayConnectError& error = opened.error();
        record_relay_failure(*manager, relay, error.message(), error.failure_kind() == texts::RelayFailureKind::Relay);
        co_return false;
    }
    if (!*opened) co_return false;
    co_return register_opened_relay(manager, relay, **opened);
}

rt::Task<void> reprobe_relays_after_network_change(std::shared_ptr<NetworkManager> manager,
                                                   std::vector<std::pair<std::string, ConnectionPtr>> connections) {
    {
        rt::TaskSet<ProbeOutcome> probes(manager->runtime);
        for (auto& [relay, entry] : connections)
            probes.spawn(probe_one(std::move(relay), std::move(entry)));
        for (;;) {
            auto finished = co_await probes.join_next();
            if (!finished) break;
            // A probe task that failed leaves its connection alone.
            if (!*finished || (*finished)->outcome) continue;
            const ProbeOutcome& probe = **finished;
            post_network_event(*manager, fmt::format("Relay {} path is dead after network change: {}", probe.relay,
                                                     probe.outcome.error()));
            if (const auto& transport = probe.connection->channel_view.transport) transport->close();
        }
    }
    manager->network_change_pending.store(0);
    relay::circuit::signal_circuit_change(*manager->circuits);
    manager->routes_changed.notify_one();
    manager->reconnect_requested.notify_one();
    co_return;
}

}  // namespace korvane::corvat::network::pool
