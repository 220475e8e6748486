#include "corvat/network/pool/relay_bookkeeping.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pool/relay_pool.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/circuit_registration.hpp"

namespace korvane::corvat::network::pool {

namespace {

using connection::RelayConnection;
using ConnectionPtr = std::shared_ptr<RelayConnection>;

std::optional<std::uint64_t> quic_connection_id(const RelayConnection& relay_connection) {
    const auto& transport = relay_connection.channel_view.transport;
    return transport ? transport->connection_id() : std::nullopt;
}

bool is_alive(const RelayConnection& relay_connection) {
    const auto& transport = relay_connection.channel_view.transport;
    return transport && transport->is_alive();
}

std::optional<std::string> relay_identity_of(const RelayConnection& relay_connection) {
    const auto& cell = relay_connection.channel_view.relay_identity;
    if (!cell) return std::nullopt;
    auto identity = connection::read_relay_identity(*cell);
    if (identity && identity->empty()) return std::nullopt;
    return identity;
}

// Copied out, so that no transport lock is taken under a shard lock.
std::vector<std::pair<std::string, ConnectionPtr>> pool_entries(const NetworkManager& manager) {
    std::vector<std::pair<std::string, ConnectionPtr>> entries;
    manager.relay_connections->for_each([&](const std::string& name, const ConnectionPtr& relay_connection) {
        entries.emplace_back(name, relay_connection);
    });
    return entries;
}

// The ended connection's bandwidth policy leaves the identity's download
// pacing.
void release_download_policy(NetworkManager& manager, const RelayConnection& ended, const std::string& key) {
    std::shared_ptr<client::DownloadPacing> pacing;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) { pacing = entry.download_pacing; });
    if (!pacing || !ended.channel_view.identity_channels) return;
    std::shared_ptr<connection::IdentityChannel> channel;
    ended.channel_view.identity_channels->visit(
        key, [&](const std::weak_ptr<connection::IdentityChannel>& weak) { channel = weak.lock(); });
    if (!channel || !channel->bandwidth || channel->download_pacing != pacing) return;
    client::apply_download_bandwidth_policy(*pacing, channel->bandwidth->budget_id, std::nullopt);
}

}  // namespace

bool register_relay_connection(NetworkManager& manager, std::string_view relay_identity, std::string_view relay,
                               std::shared_ptr<RelayConnection> relay_connection) {
    const std::string key(relay_identity);
    const auto new_id = quic_connection_id(*relay_connection);
    for (;;) {
        const auto registered = manager.relay_connections->get(key);
        if (!registered) {
            if (manager.relay_connections->try_insert(key, relay_connection)) return true;
            continue;
        }
        const auto registered_id = quic_connection_id(**registered);
        if (is_alive(**registered) && !(registered_id && registered_id == new_id)) {
            post_network_event(manager, fmt::format("Relay {} at {} is already connected via {}; closing the "
                                                    "duplicate endpoint",
                                                    texts::short_text_prefix(relay_identity), relay,
                                                    (*registered)->channel_view.connection.view()));
            manager.relay_connections->insert(std::string(relay), *registered);
            return false;
        }
        // Replaced only while the entry is still the one judged above.
        bool replaced = false;
        manager.relay_connections->modify(key, [&](ConnectionPtr& slot) {
            if (slot != *registered) return;
            slot = relay_connection;
            replaced = true;
        });
        if (replaced) return true;
    }
}

void record_relay_failure(NetworkManager& manager, std::string_view relay, std::string_view error, bool relay_fault) {
    const std::uint32_t failures =
        relay::circuit::record_relay_failure(*manager.relay_failures, relay, relay_fault, manager.clock->now());
    const auto kind = relay_fault ? texts::RelayFailureKind::Relay : texts::RelayFailureKind::Path;
    post_network_event(manager, fmt::format("Failed to connect {} ({} failure #{}): {}", relay, texts::to_string(kind),
                                            failures, error));
    if (distinct_connected_relays(manager).empty())
        post_listener_event(manager, events::RelayConnectFailed{std::string(relay), std::string(error)});
}

std::optional<platform::runtime::Duration> relay_backoff_remaining(const NetworkManager& manager,
                                                                   std::string_view relay) {
    const bool seed = std::ranges::find(manager.seed_relays, relay) != manager.seed_relays.end();
    return relay::circuit::relay_retry_wait(manager.relay_backoff, *manager.relay_failures, seed, relay,
                                            manager.clock->now());
}

void handle_relay_disconnect(NetworkManager& manager, const ConnectionPtr& ended, const std::vector<std::string>& names,
                             const std::shared_ptr<connection::AuthenticatedIdentities>& identities,
                             bool closed_locally) {
    const std::string address = ended->channel_view.connection.str();
    const auto relay_identity = relay_identity_of(*ended);
    const auto is_ended = [&](const ConnectionPtr& entry) { return entry == ended; };

    manager.relay_connections->remove_if(address, is_ended);
    const bool identity_removed =
        relay_identity && manager.relay_connections->remove_if(*relay_identity, is_ended).has_value();
    manager.relay_connections->erase_where(
        [&](const std::string&, const ConnectionPtr& entry) { return entry == ended; });

    // Another endpoint of the same relay answers for it from now on.
    bool still_reached = false;
    if (relay_identity && identity_removed) {
        for (const auto& [name, entry] : pool_entries(manager)) {
            if (entry == ended || relay_identity_of(*entry) != relay_identity || !is_alive(*entry)) continue;
            manager.relay_connections->insert(*relay_identity, entry);
            still_reached = true;
            break;
        }
    }
    if (!still_reached) {
        const std::string& relay = relay_identity ? *relay_identity : address;
        const std::uint64_t retired = relay::circuit::retire_circuits_through_relay(*manager.circuits, relay);
        relay::circuit::signal_circuit_change(*manager.circuits);
        if (retired > 0) {
            manager.delivery->expire_ack_attempts(manager);
            manager.routes_changed.notify_one();
        }
        post_network_event(manager, fmt::format("Relay {} disconnected; removed {} dependent circuit(s)",
                                                texts::short_text_prefix(relay), retired));
    }

    std::vector<std::string> keys = identities ? identities->keys() : std::vector<std::string>{};
    keys.insert(keys.end(), names.begin(), names.end());
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const std::string& key : keys)
        release_download_policy(manager, *ended, key);

    manager.reconnect_requested.notify_one();
    if (!closed_locally)
        relay::circuit::record_relay_failure(*manager.relay_failures, address, false, manager.clock->now());

    const auto remaining = distinct_connected_relays(manager);
    if (!remaining.empty()) {
        post_network_event(manager,
                           fmt::format("Relay {} disconnected but {} others remain", address, remaining.size()));
    } else {
        post_listener_event(manager, events::AllRelaysLost{address});
    }
}

void reset_relay_backoff(NetworkManager& manager) {
    manager.relay_failures->clear();
    manager.reconnect_requested.notify_one();
}

void forget_closed_relay_connections(NetworkManager& manager) {
    for (const auto& [name, entry] : pool_entries(manager)) {
        if (is_alive(*entry)) continue;
        manager.relay_connections->remove_if(name, [&](const ConnectionPtr& current) { return current == entry; });
    }
}

void handle_network_change(const std::shared_ptr<NetworkManager>& manager) {
    manager->relay_failures->clear();
    manager->reconnect_requested.notify_one();
    if (manager->network_change_pending.exchange(1) == 1) return;

    std::vector<std::pair<std::string, ConnectionPtr>> connections;
    std::unordered_set<const RelayConnection*> seen;
    for (auto& [name, entry] : pool_entries(*manager)) {
        if (seen.insert(entry.get()).second) connections.emplace_back(entry->channel_view.connection, std::move(entry));
    }
    manager->runtime.spawn(reprobe_relays_after_network_change(manager, std::move(connections)));
}

}  // namespace korvane::corvat::network::pool
