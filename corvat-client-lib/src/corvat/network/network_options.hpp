// How the relay client's network layer is set up (`NetworkOptions`): the
// relays to try first and how many to keep, the scheduler's tick while
// traffic can flow, the reconnection back-off, the connect hook, what the
// engine serves and the relay network settings. Copied into the network
// manager at creation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "corvat/client/relay_client_error.hpp"
#include "corvat/network/connection/relay_connector.hpp"
#include "corvat/network/delivery_hooks.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/circuit/relay_failure_records.hpp"
#include "relay/config/network_config.hpp"

namespace korvane::corvat::network {

// Base delay, the caps for a path fault of a seed relay, of another relay
// and for a relay fault, free failures and the largest number of doublings.
using RelayBackoffPolicy = relay::circuit::RelayRetryPolicy;

struct NetworkOptions {
    // Host or address, a colon and the port, tried in this order first.
    std::vector<std::string> seed_relays;
    platform::runtime::Duration ready_tick_period{};
    RelayBackoffPolicy relay_backoff = RelayBackoffPolicy::standard();
    // Distinct relays to keep connected.
    std::size_t target_relay_count = 0;
    // None: the pool connects over QUIC itself.
    std::shared_ptr<connection::RelayConnector> relay_connector;
    client::EngineProfile engine_profile = client::EngineProfile::Messaging;
    // None: the settings' defaults.
    std::shared_ptr<const relay::config::NetworkConfig> network_config;
    // Reliable delivery (`delivery::reliable_delivery_hooks`); none: idle
    // hooks, which track nothing.
    std::shared_ptr<DeliveryHooks> delivery_hooks;
};

}  // namespace korvane::corvat::network
