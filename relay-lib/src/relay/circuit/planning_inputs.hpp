// What circuit planning reads besides the circuit pool: the snapshots the
// network layer's circuit scheduler takes each planning round of the local
// identities registered with it and of the relays it is connected to (read
// through the two small interfaces below, which the network layer
// implements over its own tables), and the relay overlap index with which
// circuit provisioning spreads the paths to one terminal relay over
// different relays.
#pragma once

#include "relay/dht/node_record.hpp"
#include "relay/routing/route_graph.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane::relay::circuit {

// The network layer's registered-identity table.
class RegisteredIdentityTable {
public:
    virtual ~RegisteredIdentityTable() = default;
    // Calls `visit` with the key of every registered local identity (one
    // shard of the table at a time).
    virtual void visit_registered_identities(const std::function<void(std::string_view identity)>& visit) const = 0;
};

// One entry of the network layer's relay-connection table.
class RelayConnectionEntry {
public:
    virtual ~RelayConnectionEntry() = default;
    virtual bool relay_connection_is_open() const = 0;
    // The relay identity the channel handshake authenticated; none before
    // that, or when the identity's lock cannot be had.
    virtual std::optional<std::string> authenticated_relay_identity() const = 0;
};

// The network layer's relay-connection table.
class RelayConnectionTable {
public:
    virtual ~RelayConnectionTable() = default;
    // Calls `visit` with every connection (one shard at a time, read access).
    virtual void visit_relay_connections(const std::function<void(const RelayConnectionEntry&)>& visit) const = 0;
};

// A copy of every registered identity.
routing::IdentitySet collect_registered_identities(const RegisteredIdentityTable& table);

// The authenticated relay identity of every open connection; connections
// not yet authenticated add nothing.
routing::IdentitySet collect_connected_relays(const RelayConnectionTable& table);

// The relays used by the paths recorded for one terminal relay.
struct RelayOverlapEntry {
    routing::IdentitySet first_relays;   // the relay right after the source
    routing::IdentitySet middle_relays;  // every relay after the first and before the terminal
};

// Terminal relay identity -> what the paths recorded for it use. A private
// working value of one provisioning run.
using RelayOverlapIndex =
    std::unordered_map<std::string, RelayOverlapEntry, platform::hashing::KeyedHash, std::equal_to<>>;

// Records a path (source first, terminal relay last) under its terminal;
// a path of fewer than two nodes is ignored.
void record_path_overlap(RelayOverlapIndex& index, std::span<const dht::NodeRecord> path);

// Whether a middle relay of the path (nodes 2 to n-2) is a recorded middle
// relay of its terminal. First relays are not consulted.
bool path_overlaps_recorded(const RelayOverlapIndex& index, std::span<const dht::NodeRecord> path);

}  // namespace korvane::relay::circuit
