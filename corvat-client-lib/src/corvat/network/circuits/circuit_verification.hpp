// Background verification of the network layer's circuits: one circuit's
// verification over the relay connection of its first relay
// (`verify_circuit_task`), the same counted into the shared failure counter
// (`counted_circuit_verification`), and a batch of them started 100 ms apart
// (`verify_circuits_staggered`) so that their set-up rounds and proofs of
// work do not reach the relays at once. The set-up rounds go through
// `ConnectionSetupSender`, the circuit manager's sender over one relay
// connection.
//
// Nothing here needs the network manager: a verification takes the circuit
// manager, the failure counter, the owner's key and the relay connection,
// so the tasks keep only what they use.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "platform/runtime/task.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/setup_sender_context.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/dht/node_record.hpp"

namespace korvane::corvat::network::circuits {

// Between the starts of two verifications of one batch.
inline constexpr std::chrono::milliseconds kStaggerPeriod{100};

using FailureCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The set-up rounds of an owner's circuits through one relay connection:
// the difficulty is the one the relay assigned the owner (else the relay's
// own policy), and each round is one message on the connection, through its
// batched sender when it has one.
class ConnectionSetupSender final : public relay::circuit::SetupSenderContext {
public:
    ConnectionSetupSender(std::shared_ptr<relay::circuit::CircuitManager> circuits, std::string owner,
                          std::shared_ptr<connection::RelayConnection> relay)
        : circuits_(std::move(circuits)), owner_(std::move(owner)), relay_(std::move(relay)) {}

    std::optional<relay::pow::Difficulty> assigned_difficulty(std::string_view relay) const override;

    // "Not connected" once the connection has no client.
    platform::runtime::Task<std::expected<void, std::string>> send_to_first_hop(
        std::string relay, std::vector<std::uint8_t> message) override;

private:
    std::shared_ptr<relay::circuit::CircuitManager> circuits_;
    std::string owner_;
    std::shared_ptr<connection::RelayConnection> relay_;
};

// One circuit to verify, with what its verification needs.
struct CircuitVerificationInput {
    std::shared_ptr<relay::circuit::CircuitManager> circuits;
    // The owner: a registered local identity, path element 0.
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    relay::dht::NodeRecord node;
    relay::circuit::CircuitId circuit;
    // The connection to the circuit's first relay.
    std::shared_ptr<connection::RelayConnection> relay;
    // The wait for one set-up round's answer.
    platform::runtime::Duration response_timeout{};
};

// Runs the circuit's verification under the circuit manager's permits: its
// error text when it failed; success when it succeeded or did not run (the
// permits are closed, or another task verifies the circuit).
platform::runtime::Task<std::expected<void, std::string>> verify_circuit_task(CircuitVerificationInput input);

// `verify_circuit_task`, adding 1 to `failures` when it fails or throws
// (the exception is passed on).
platform::runtime::Task<void> counted_circuit_verification(CircuitVerificationInput input, FailureCounter failures);

struct StaggeredVerification {
    std::shared_ptr<relay::circuit::CircuitManager> circuits;
    FailureCounter failures;
    // In the order they are started.
    std::vector<CircuitVerificationInput> batch;
};

// Starts one verification per entry, the first at once and each next one
// 100 ms after the one before on the circuit manager's clock (a start that
// falls behind is made at once), each in a task set of the batch's own, and
// ends when all have ended. Each that failed or threw adds 1 to `failures`.
platform::runtime::Task<void> verify_circuits_staggered(StaggeredVerification verification);

}  // namespace korvane::corvat::network::circuits
