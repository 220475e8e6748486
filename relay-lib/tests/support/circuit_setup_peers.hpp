// Peers for the circuit verification tests: the channel handshake opening
// of a client of ours, the circuit pool's side of a relay's answer to a
// set-up round, and, in process, two linked level-2 relays with an owner
// attached to the first (`InProcessRelays`) and a set-up sender that keeps
// each round it is given and hands it on only as the test says
// (`InProcessSetupSender`). Header only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "platform/runtime/clock.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/setup_sender_context.hpp"
#include "relay/circuit/verification_response.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/peer_session_pair.hpp"
#include "testbed/relay_node/channel_answer.hpp"
#include "testbed/relay_node/relay_node.hpp"
#include "testbed/relay_node/shared_binding.hpp"

namespace korvane::relay::test {

inline constexpr std::uint16_t kSetupAnswerCommand = 36;

// The channel handshake opening of `identity` for the connection `binding`
// stands for, signed and mined.
inline std::vector<std::uint8_t> channel_opening(const crypto::IdentityKey& identity,
                                                 const api::ChannelBindingSource& binding,
                                                 const api::Challenge& challenge) {
    api::ChannelHandshakeRecord record;
    record.identity = identity.text();
    const auto exported = api::channel_exporter_binding(binding);
    EXPECT_TRUE(exported);
    if (exported) record.exporter_binding = *exported;
    record.challenge = challenge;
    record.client_max_bytes_per_second = 1'000'000;
    auto data = api::encode_channel_handshake(record);
    EXPECT_TRUE(data);
    auto envelope =
        testbed::relay_node::signed_block_envelope(identity, data.value_or(std::vector<std::uint8_t>{}), kCheapProof,
                                                   protocol::kChannelHandshakeCommand, std::nullopt);
    EXPECT_TRUE(envelope) << envelope.error();
    return envelope.value_or(std::vector<std::uint8_t>{});
}

// Hands a message a relay sent to the circuit pool when it is the answer to
// a set-up round (command 36 with a circuit proof), as the relay control
// dispatch will; whether the pool took it. Nothing for other messages.
inline std::optional<bool> hand_setup_answer(circuit::CircuitManager& manager, std::span<const std::uint8_t> message) {
    const auto view = wire::read_envelope_view(message);
    if (!view || view->cmd != kSetupAnswerCommand || !view->circuit_proof) return std::nullopt;
    return circuit::accept_circuit_verification_response(manager, view->data, *view->circuit_proof);
}

inline testbed::relay_node::RelayNodeOptions in_process_relay(std::uint8_t seed,
                                                              testbed::relay_node::RelayFaults faults = {}) {
    testbed::relay_node::RelayNodeOptions options;
    options.seed.fill(seed);
    options.address = "127.0.0.1:" + std::to_string(9000 + seed);
    options.assignment = testbed::relay_node::test_bandwidth_assignment();
    options.difficulty = kCheapProof;
    options.faults = faults;
    return options;
}

// Two linked relays and an owner attached to the first; what the first
// relay sends the owner is kept in order.
struct InProcessRelays {
    explicit InProcessRelays(testbed::relay_node::RelayFaults second_faults = {})
        : first(in_process_relay(151)), second(in_process_relay(152, second_faults)) {
        testbed::relay_node::RelayNode::link(first, second);
        connection = first.accept_client(binding, [inbox = inbox](std::vector<std::uint8_t> message) {
            const std::lock_guard guard(inbox->lock);
            inbox->messages.push_back(std::move(message));
        });
        api::Challenge challenge{};
        challenge.fill(0x33);
        first.receive(connection, channel_opening(owner, *binding, challenge), session::SessionClock::now());
        EXPECT_EQ(first.attached_clients().size(), 1u) << "the owner's handshake";
    }

    // Owner, first relay[, second relay].
    std::vector<std::string> path(std::size_t relays) const {
        std::vector<std::string> out{owner.text(), first.identity_text()};
        if (relays == 2) out.push_back(second.identity_text());
        return out;
    }
    std::vector<dht::NodeRecord> records(std::size_t relays) const {
        std::vector<dht::NodeRecord> out;
        for (const std::string& identity : path(relays)) {
            out.push_back(out.empty() ? dht::new_node_record(identity, "192.0.2.1", 4000, 0)
                                      : dht::new_node_record(identity, "127.0.0.1", 9000, dht::relay_node_type));
        }
        return out;
    }

    // The owner's message to the first relay; the set-up answers it brought
    // back, in order.
    std::vector<std::vector<std::uint8_t>> deliver(std::span<const std::uint8_t> message) {
        std::size_t before = 0;
        {
            const std::lock_guard guard(inbox->lock);
            before = inbox->messages.size();
        }
        first.receive(connection, message, session::SessionClock::now());
        std::vector<std::vector<std::uint8_t>> answers;
        const std::lock_guard guard(inbox->lock);
        for (std::size_t i = before; i < inbox->messages.size(); ++i) {
            const auto view = wire::read_envelope_view(inbox->messages[i]);
            if (view && view->cmd == kSetupAnswerCommand) answers.push_back(inbox->messages[i]);
        }
        return answers;
    }

    // Delivers the message and hands each answer to the pool; how many it took.
    std::size_t answer(circuit::CircuitManager& manager, std::span<const std::uint8_t> message) {
        std::size_t taken = 0;
        for (const auto& answer : deliver(message))
            taken += hand_setup_answer(manager, answer).value_or(false) ? 1 : 0;
        return taken;
    }

    struct Inbox {
        std::mutex lock;
        std::vector<std::vector<std::uint8_t>> messages;
    };

    crypto::IdentityKey owner = crypto::testing::seeded_identity(150);
    std::shared_ptr<testbed::relay_node::SharedBinding> binding =
        std::make_shared<testbed::relay_node::SharedBinding>(150);
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    testbed::relay_node::RelayNode first;
    testbed::relay_node::RelayNode second;
    testbed::relay_node::ConnectionId connection = 0;
};

// A set-up sender in process: it keeps every round it is given, then hands
// it to `on_send` (nothing by default: the round is lost on the way), or
// fails the send with `failure`.
class InProcessSetupSender final : public circuit::SetupSenderContext {
public:
    std::optional<pow::Difficulty> assigned_difficulty(std::string_view) const override { return kCheapProof; }

    platform::runtime::Task<std::expected<void, std::string>> send_to_first_hop(
        std::string relay, std::vector<std::uint8_t> message) override {
        {
            const std::lock_guard guard(lock_);
            relays_.push_back(relay);
            rounds_.push_back(message);
        }
        if (failure) co_return std::unexpected(*failure);
        if (on_send) on_send(message);
        co_return std::expected<void, std::string>{};
    }

    std::vector<std::vector<std::uint8_t>> rounds() const {
        const std::lock_guard guard(lock_);
        return rounds_;
    }
    std::vector<std::string> relays() const {
        const std::lock_guard guard(lock_);
        return relays_;
    }

    std::function<void(const std::vector<std::uint8_t>&)> on_send;
    std::optional<std::string> failure;

private:
    mutable std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> rounds_;
    std::vector<std::string> relays_;
};

}  // namespace korvane::relay::test
