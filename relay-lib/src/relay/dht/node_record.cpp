#include "relay/dht/node_record.hpp"

#include <chrono>

namespace korvane::relay::dht {

NodeRecord new_node_record(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_type,
                           std::uint64_t now_unix_seconds) {
    NodeRecord record;
    record.identity = std::move(identity);
    record.address = std::move(address);
    record.last_seen = now_unix_seconds;
    record.port = port;
    record.relay = node_type == relay_node_type;
    record.node_type = node_type;
    return record;
}

NodeRecord new_node_record(std::string identity, std::string address, std::uint16_t port, std::uint8_t node_type) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return new_node_record(std::move(identity), std::move(address), port, node_type,
                           seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
}

}  // namespace korvane::relay::dht
