#include "relay/dht/gossip/node_record_reader.hpp"

#include "relay/crypto/identity_key.hpp"
#include "relay/schema/generated/node_record_bfbs_generated.h"
#include "relay/schema/generated/node_record_generated.h"
#include "wire/verified_buffer.hpp"

namespace korvane::relay::dht::gossip {

namespace {

// Anything shorter cannot hold a root offset.
constexpr std::size_t kMinRecordBytes = 4;

const korvane::wire::BufferFormat& record_format() {
    static const auto format =
        korvane::wire::BufferFormat::embedded<schema::NodeRecordBinarySchema>("korvane.relay.schema.NodeRecord");
    return format;
}

bool is_identity(std::string_view text) {
    return crypto::parse_identity_public_key(text).has_value();
}

std::optional<std::string> copy(const flatbuffers::String* text) {
    if (text == nullptr) return std::nullopt;
    return text->str();
}

}  // namespace

std::string_view to_string(NodeRecordError error) {
    switch (error) {
        case NodeRecordError::Malformed: return "node record is malformed";
        case NodeRecordError::InvalidNode: return "node record names no valid node";
        case NodeRecordError::InvalidHomeRelay: return "node record has an invalid home relay";
    }
    return "node record error";
}

std::ostream& operator<<(std::ostream& out, NodeRecordError error) {
    return out << to_string(error);
}

std::expected<NodeInfo, NodeRecordError> read_node_record(std::uint8_t origin, std::span<const std::uint8_t> buffer) {
    if (buffer.size() < kMinRecordBytes) return std::unexpected(NodeRecordError::Malformed);
    const auto verified = korvane::wire::verify_root<schema::NodeRecord>(record_format(), buffer);
    if (!verified) return std::unexpected(NodeRecordError::Malformed);
    const schema::NodeRecord& table = verified->root();

    const flatbuffers::String* pub_key = table.pub_key();
    if (pub_key == nullptr || pub_key->size() == 0) return std::unexpected(NodeRecordError::InvalidNode);
    const auto type = static_cast<std::uint8_t>(table.node_type());
    if (type > static_cast<std::uint8_t>(NodeType::Relay)) return std::unexpected(NodeRecordError::InvalidNode);
    if (!is_identity(pub_key->string_view())) return std::unexpected(NodeRecordError::InvalidNode);
    const flatbuffers::String* home_relay = table.home_relay();
    if (home_relay != nullptr && !is_identity(home_relay->string_view()))
        return std::unexpected(NodeRecordError::InvalidHomeRelay);

    return NodeInfo{
        .pub_key = pub_key->str(),
        .node_type = static_cast<NodeType>(type),
        .address = copy(table.address()),
        .home_relay = copy(home_relay),
        .origin = origin,
        .event_id = table.event_id() ? std::vector<std::uint8_t>(table.event_id()->begin(), table.event_id()->end())
                                     : std::vector<std::uint8_t>{},
    };
}

}  // namespace korvane::relay::dht::gossip
