// The reader of a gossip node record: the small buffer in which a relay
// describes one node that joined, reconnected or left the relay network.
// The relay client's control receiver reads it from those notices and hands
// the result to the route graph update (`apply_node_record`). The client
// never writes this format.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::dht::gossip {

enum class NodeType : std::uint8_t {
    Client = 0,
    Relay = 1,
};

// One node as the record describes it, with the origin byte its reader was
// given (how the notice came: the control receiver's own numbering).
struct NodeInfo {
    std::string pub_key = {};  // exactly as received (padding included)
    NodeType node_type = NodeType::Client;
    std::optional<std::string> address = {};     // not checked here
    std::optional<std::string> home_relay = {};  // exactly as received
    std::uint8_t origin = 0;
    std::vector<std::uint8_t> event_id = {};  // empty when the record has none

    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

enum class NodeRecordError : std::uint8_t {
    Malformed,         // the buffer failed verification
    InvalidNode,       // no identity, not an identity, or an unknown node type
    InvalidHomeRelay,  // a home relay that is not an identity
};

std::string_view to_string(NodeRecordError error);
std::ostream& operator<<(std::ostream& out, NodeRecordError error);

// Verifies the buffer (default limits, no file identifier), checks the
// identities with the identity-key parser and copies the fields out.
std::expected<NodeInfo, NodeRecordError> read_node_record(std::uint8_t origin, std::span<const std::uint8_t> buffer);

}  // namespace korvane::relay::dht::gossip
