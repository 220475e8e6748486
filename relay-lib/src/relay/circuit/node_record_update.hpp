// Folding a gossiped node record into the circuit manager's route graph: the
// node with its address, the relay it is attached to, and a pair of links
// between the two. The relay client's control receiver calls it for the
// node-joined and node-reconnected notices of a relay (never for a removal,
// nor for one of its own identities).
#pragma once

#include "relay/circuit/circuit_manager.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"

#include <cstdint>
#include <string_view>

namespace korvane::relay::circuit {

// The links between a node and its attachment relay.
inline constexpr std::uint64_t kAttachmentLinkCapacity = 1'000'000;
inline constexpr std::uint64_t kAttachmentLinkWeight = 10;

// A record with this origin wakes the route users even when it changed
// nothing.
inline constexpr std::uint8_t kOriginAlwaysNotifies = 2;

struct NodeRecordApplied {
    bool handled = true;
    bool changed = false;

    friend bool operator==(const NodeRecordApplied&, const NodeRecordApplied&) = default;
};

// Adds or refreshes the node (with the route graph's merge rules) at the
// record's address: an IP socket address ("192.0.2.1:443", "[2001:db8::1]:443")
// stores the IP address in its standard text; otherwise the text after the
// last ':' must be a port from 1 to 65,535 (a leading '+' allowed) and the
// text before it, stripped of brackets, a non-empty host, kept as host name
// too when it is not an IP address; anything else stores "0.0.0.0" port 0.
// Then it adds its
// attachment relay (`home_relay`, else `reporting_relay`) when the graph
// lacks it and links the two both ways, all under one hold of
// `route_graph_lock`. `changed` compares the stored record before and after
// (address, port, host name, relay flag, node type) and counts every node or
// link added. When changed, or when the origin always notifies, the node is
// forgotten as a verified target of every circuit, `route_graph_version`
// advances and `route_change_notify` wakes its waiters, after the lock is
// given up.
NodeRecordApplied apply_node_record(CircuitManager& manager, std::string_view reporting_relay,
                                    const dht::gossip::NodeInfo& node);

}  // namespace korvane::relay::circuit
