// The one road from the network manager's scheduler and maintenance steps
// into reliable delivery: expiring acknowledgement attempts, waking queued
// messages whose route came back, one retry pass over the pending
// deliveries, the identities that want circuits for their deliveries, and
// when delivery work is next due. `idle_delivery_hooks` serves while no
// message is tracked: every registered identity wants circuits and nothing
// is ever due.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

class DeliveryHooks {
public:
    virtual ~DeliveryHooks() = default;
    // Drops the expired attempts; how many non-durable messages to reroute.
    virtual std::size_t expire_ack_attempts(NetworkManager& manager) = 0;
    // How many queued messages were made due because their route exists now.
    virtual std::size_t retry_routable_messages(NetworkManager& manager) = 0;
    // One retry pass, run to its end.
    virtual platform::runtime::Task<void> retry_pending_deliveries(std::shared_ptr<NetworkManager> manager) = 0;
    // The identity keys that need circuits, sorted by byte order.
    virtual std::vector<std::string> circuit_targets(NetworkManager& manager) = 0;
    // The earliest instant at which delivery work is due.
    virtual std::optional<platform::runtime::Instant> next_delivery_deadline(NetworkManager& manager) = 0;
};

std::shared_ptr<DeliveryHooks> idle_delivery_hooks();

}  // namespace korvane::corvat::network
