// Acknowledgements of received messages: `send_delivery_ack` admits one
// acknowledgement (one of the sender's 32 in-flight places, the encrypted
// acknowledgement-only payload, a route and a send permit when a route
// exists, else a route-wait permit) and starts `run_ack_task` in the
// acknowledgement task set, without waiting for it. The task waits for a
// route and a send permit when it had none (at most until the route wait
// limit), builds the acknowledgement's routed block, mines and sends it as
// a managed payload and reports by events; it gives the sender's place
// back however it ends, aborted or not. Nothing is retried: the sender
// retries its delivery until an acknowledgement arrives.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/network_manager.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "relay/api/chat_block.hpp"
#include "relay/circuit/circuit_record.hpp"

namespace korvane::corvat::delivery {

// What one acknowledgement answers.
struct AckDescription {
    std::string target;       // the identity text of the message's sender
    std::string message_key;  // the message's id
    std::string identity;     // the acknowledging local identity's key
};

// A route to the target and one of the 64 send permits.
struct AckReady {
    relay::circuit::CircuitId route;
    platform::runtime::SemaphorePermit send_permit;
};
// One of the 256 route-wait permits: no route was known.
struct AckWaiting {
    platform::runtime::SemaphorePermit route_wait_permit;
};
using AckAdmission = std::variant<AckReady, AckWaiting>;

struct AckTaskInputs {
    std::weak_ptr<network::NetworkManager> manager;
    std::shared_ptr<const AckDescription> description;
    // Encoded and sealed for the target.
    std::vector<std::uint8_t> payload;
    AckAdmission admission;
    platform::runtime::Semaphore send_permits;
    network::AckSlot slot;
};

// Admits the acknowledgement of `message_key` with `token` from the local
// identity `identity` to `peer` and starts its task; posts "ACK deferred
// for {} to {}: {}; sender will retry" (message and peer cut, the
// `AckSendError` text) when the sender has no place left, no send or
// route-wait permit is free or the payload cannot be sealed. True when the
// task was started.
bool send_delivery_ack(const std::shared_ptr<network::NetworkManager>& manager, std::string_view identity,
                       std::string_view peer, std::string_view message_key, const relay::api::AckToken& token);

// The task body. Posts "ACK sent for msg {} to {}" on success and "ACK
// FAILED for {} to {}: {}" with the failure's text while the manager
// exists: "network manager stopped", "no verified route to {} for ACK: {}",
// "acknowledgement send capacity stayed exhausted", "No relay client
// available for ACK", "No signing key for identity {}", "ACK block build
// failed: {}", "No route to {} for ACK", "ACK managed mining failed: {}",
// "ACK send failed via circuit for {}".
platform::runtime::Task<void> run_ack_task(AckTaskInputs inputs);

}  // namespace korvane::corvat::delivery
