#include "corvat/network/connected_relays.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "corvat/network/network_manager.hpp"

namespace korvane::corvat::network {

std::vector<ConnectedRelay> distinct_connected_relays(const NetworkManager& manager) {
    // Copied out first: the transport's lock is never taken under a shard
    // lock of the pool.
    std::vector<std::pair<std::string, std::shared_ptr<connection::RelayConnection>>> entries;
    manager.relay_connections->for_each(
        [&](const std::string& name, const std::shared_ptr<connection::RelayConnection>& relay_connection) {
            entries.emplace_back(name, relay_connection);
        });
    // QUIC connection id -> the entry with the smallest name.
    std::map<std::uint64_t, ConnectedRelay> by_connection;
    for (const auto& [name, relay_connection] : entries) {
        const auto& transport = relay_connection->channel_view.transport;
        if (!transport || !transport->is_alive()) continue;
        const auto id = transport->connection_id();
        if (!id) continue;
        auto [at, inserted] =
            by_connection.try_emplace(*id, ConnectedRelay{name, relay_connection->connect_latency_ms});
        if (!inserted && name < at->second.relay)
            at->second = ConnectedRelay{name, relay_connection->connect_latency_ms};
    }
    std::vector<ConnectedRelay> relays;
    relays.reserve(by_connection.size());
    for (auto& [id, relay] : by_connection)
        relays.push_back(std::move(relay));
    std::ranges::sort(relays, {}, &ConnectedRelay::relay);
    return relays;
}

}  // namespace korvane::corvat::network
