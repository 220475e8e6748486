// The routing table's entry for one node of the relay network. The client
// network layer and the circuit code make one whenever they learn of a node:
// from a relay connection, a gossiped node record, or only an identity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::relay::dht {

inline constexpr std::uint8_t relay_node_type = 1;

struct NodeRecord {
    std::string identity;  // 43-character public-key text
    std::string address;   // IP address text; "0.0.0.0" when only the identity is known
    std::optional<std::string> home_relay;
    std::uint64_t last_seen = 0;       // wall-clock seconds since the Unix epoch
    std::uint64_t first_counter = 0;   // kept by the route graph
    std::uint64_t second_counter = 0;  // kept by the route graph
    std::uint16_t port = 0;            // 0 when unknown
    bool relay = false;                // node_type == relay_node_type
    std::uint8_t node_type = 0;        // 0 when the type is not known
    // The name when the node was given by host name rather than IP address
    // (`address` then holds the same text).
    std::optional<std::string> host_name;

    friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

// A new record seen at `now_unix_seconds`: no home relay, both counters 0.
NodeRecord new_node_record(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_type,
                           std::uint64_t now_unix_seconds);

// The same, stamped with the system clock; a clock before the Unix epoch
// stamps 0.
NodeRecord new_node_record(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_type);

}  // namespace korvane::relay::dht
