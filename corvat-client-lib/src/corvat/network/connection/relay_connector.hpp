// The hook through which the relay pool reaches relays when the embedding
// program must prepare the way first (routes to relays outside the tunnel):
// make a relay reachable, then connect to it. Without a connector the pool
// connects over QUIC itself.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/runtime/task.hpp"
#include "relay/config/network_config.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"

namespace korvane::corvat::network::connection {

class RelayConnector {
public:
    virtual ~RelayConnector() = default;
    // Makes `relay` (host or address, a colon and the port) reachable
    // outside the tunnel; the error's text when it cannot.
    virtual platform::runtime::Task<std::expected<void, std::string>> prepare_underlay(std::string relay) = 0;
    // A client connected to `relay` under `config`'s QUIC settings.
    virtual platform::runtime::Task<std::expected<relay::transport::RelayQuicClient, std::string>> connect(
        std::string relay, std::shared_ptr<const relay::config::NetworkConfig> config) = 0;
};

}  // namespace korvane::corvat::network::connection
