// Circuit verification end to end over UDP loopback: our QUIC client on the
// level-2 test relay (linked in process to a second relay for two-relay
// circuits), the test playing the network layer: the channel handshake and
// the assignment it brings, the relays' peer-joined notices folded into the
// route graph, the circuit registered over the path they give, the set-up
// rounds sent with `RelaySetupSender`, and every command-36 answer handed to
// the pool by the test's receive loop. The circuit pool runs on a manual
// clock, so a round times out only when the test says. A verified circuit
// then carries a routed block to a target attached at its relay.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/api/connection_binding.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/circuit_session_set.hpp"
#include "relay/circuit/circuit_sessions.hpp"
#include "relay/circuit/circuit_setup_exchange.hpp"
#include "relay/circuit/circuit_store.hpp"
#include "relay/circuit/node_record_update.hpp"
#include "relay/circuit/path_label.hpp"
#include "relay/circuit/routed_block_preparation.hpp"
#include "relay/circuit/verification_entry_points.hpp"
#include "relay/dht/gossip/node_record_reader.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/transport/batched_uni_sender/first_hop/relay_setup_sender.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/request_senders.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "support/circuit_setup_peers.hpp"
#include "support/quic_client_peers.hpp"
#include "support/relay_client.hpp"
#include "testbed/relay_node/quic_relay.hpp"
#include "testbed/relay_node/shared_binding.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using platform::logging::TestSink;
using testbed::relay_node::ReceiptFault;
using testbed::relay_node::RelayFaults;
using testbed::relay_node::RelayNode;
using testbed::relay_node::RoundFault;

constexpr std::uint16_t kPeerJoinedCommand = 25;
constexpr std::string_view kVerificationEvents = "relay_lib::circuit::session_verification=debug,off";

// What the receive loop saw, shared with the test.
struct Seen {
    std::mutex lock;
    bool handshake_answered = false;
    std::map<std::string, pow::Difficulty, std::less<>> assigned;
    std::size_t accepted_answers = 0;
    std::size_t refused_answers = 0;
};

// The answer to our channel handshake opening: the relay's assignment goes
// to the set-up sender's table and to the pool.
void take_handshake_answer(circuit::CircuitManager& manager, Seen& seen, const wire::EnvelopeView& view,
                           std::shared_ptr<const api::ChannelBindingSource> binding, const std::string& owner,
                           const api::Challenge& challenge) {
    auto verified = wire::verify_signed_digest(view);
    if (!verified) return;
    const auto block = wire::parse_block_view(verified->view.data);
    if (!block) return;
    const auto answer = api::verify_relay_handshake_answer(*verified, *block, std::move(binding), owner, std::nullopt,
                                                           api::ChannelHandshakeRole::Relay, challenge);
    if (!answer || !*answer) return;
    const std::lock_guard guard(seen.lock);
    seen.handshake_answered = true;
    if (const auto& assignment = (*answer)->handshake.initial_bandwidth_assignment) {
        seen.assigned[(*answer)->identity] = assignment->difficulty;
        (void)circuit::build_identity_difficulty_policy(manager, (*answer)->identity, assignment->difficulty,
                                                        assignment->work_quantum_bytes);
    }
}

// Reads every stream the relay opens towards us.
rt::Task<void> receive_from_relay(quic::driver::QuicConnectionHandle connection,
                                  std::shared_ptr<circuit::CircuitManager> manager, std::shared_ptr<Seen> seen,
                                  std::shared_ptr<const api::ChannelBindingSource> binding, std::string owner,
                                  api::Challenge challenge) {
    for (;;) {
        auto stream = co_await connection.accept_uni_stream();
        if (!stream) co_return;
        auto message = co_await stream->read_stream_to_end(protocol::kMaxStreamBytes);
        if (!message || !wire::verify_signed_envelope(*message)) continue;
        const auto view = wire::read_envelope_view(*message);
        if (!view || !view->cmd) continue;
        if (*view->cmd == protocol::kChannelHandshakeCommand) {
            take_handshake_answer(*manager, *seen, *view, binding, owner, challenge);
        } else if (*view->cmd == kPeerJoinedCommand) {
            const auto block = wire::parse_block_view(view->data);
            if (!block) continue;
            const auto node = dht::gossip::read_node_record(0, block->data());
            if (node) circuit::apply_node_record(*manager, view->pub_key, *node);
        } else if (const auto taken = test::hand_setup_answer(*manager, *message)) {
            const std::lock_guard guard(seen->lock);
            ++(*taken ? seen->accepted_answers : seen->refused_answers);
        }
    }
}

// Our owner on the first relay, one or two relays, and the circuit through
// them registered in a pool on a manual clock.
struct OverRelay {
    explicit OverRelay(std::size_t relays, RelayFaults first_faults = {}, RelayFaults second_faults = {}) {
        manager = circuit::new_circuit_manager(std::make_shared<config::NetworkConfig>(), clock, runtime.handle());
        if (relays == 2) second = std::make_unique<RelayNode>(test::in_process_relay(162, second_faults));
        testbed::relay_node::QuicRelayOptions options;
        options.node = test::in_process_relay(161, first_faults);
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        if (!started) {
            ADD_FAILURE() << testbed::relay::message(started.error());
            return;
        }
        first = std::move(*started);
        if (second) RelayNode::link(first->node(), *second);

        std::optional<RelayQuicClient> made;
        const auto created = runtime.block_on(test::make_client(&made, builtin_default_quic_settings(), {}));
        if (!made) {
            ADD_FAILURE() << (created ? *created : created.error().message());
            return;
        }
        client = std::make_shared<RelayQuicClient>(std::move(*made));
        const auto connected = runtime.block_on(test::connect_to(client.get(), test::udp_address(first->address())));
        if (!connected || !connected->empty()) {
            ADD_FAILURE() << (connected ? *connected : connected.error().message());
            return;
        }
        const auto binding = std::make_shared<api::ConnectionBindingSource>(*client->connection);
        api::Challenge challenge{};
        challenge.fill(0x61);
        receiver.emplace(
            runtime.spawn(receive_from_relay(*client->connection, manager, seen, binding, owner->text(), challenge)));
        const auto sent =
            runtime.block_on(send_message_uni(*client, test::channel_opening(*owner, *binding, challenge)));
        EXPECT_TRUE(sent && *sent);

        std::vector<std::string> relay_identities{first->node().identity_text()};
        if (second) relay_identities.push_back(second->identity_text());
        const bool announced = test::eventually([&] {
            {
                const std::lock_guard guard(seen->lock);
                if (!seen->handshake_answered) return false;
            }
            const std::shared_lock graph(manager->route_graph_lock);
            return std::ranges::all_of(
                relay_identities, [&](const std::string& relay) { return manager->route_graph.nodes.contains(relay); });
        });
        if (!announced) {
            ADD_FAILURE() << "no handshake answer or notices";
            return;
        }
        std::vector<dht::NodeRecord> path{dht::new_node_record(owner->text(), "127.0.0.1", 0, 0)};
        {
            const std::shared_lock graph(manager->route_graph_lock);
            for (const std::string& relay : relay_identities)
                path.push_back(manager->route_graph.nodes.at(relay));
        }
        id = circuit::register_circuit(*manager, path, circuit::RegistrationMode::planned).value_or("");
        EXPECT_FALSE(id.empty());

        const std::string first_identity = relay_identities.front();
        sender = std::make_shared<RelaySetupSender>(
            [client = client, first_identity](std::string_view relay) -> std::shared_ptr<const RelayQuicClient> {
                return relay == first_identity ? client : nullptr;
            },
            [seen = seen](std::string_view relay) -> std::optional<pow::Difficulty> {
                const std::lock_guard guard(seen->lock);
                const auto found = seen->assigned.find(relay);
                if (found == seen->assigned.end()) return std::nullopt;
                return found->second;
            });
    }

    ~OverRelay() {
        if (receiver) {
            receiver->abort();
            (void)runtime.block_on(receiver->join());
        }
    }

    bool ready() const { return first && client && sender && !id.empty(); }
    circuit::VerifyingIdentity identity() const { return {owner, sender}; }
    circuit::CircuitVerificationJob job(bool is_reverify) const {
        return {id, sender, owner, owner->text(), circuit::circuit_setup_timeout(*manager), is_reverify};
    }
    RelayNode& endpoint() { return second ? *second : first->node(); }
    std::vector<std::string> path_identities() const {
        std::vector<std::string> out;
        for (const auto& node : circuit::circuit_route(*manager, id).value_or(std::vector<dht::NodeRecord>{}))
            out.push_back(node.identity);
        return out;
    }
    std::size_t refused_answers() const {
        const std::lock_guard guard(seen->lock);
        return seen->refused_answers;
    }

    // The task's outcome once it ended; a task still running after 20
    // seconds of wall time fails the test and is then let time out.
    template <class T>
    rt::JoinResult<T> finish(rt::JoinHandle<T>& task) {
        if (!test::eventually([&] { return task.is_finished(); }, 20s)) {
            ADD_FAILURE() << "the verification did not end";
            clock->advance(24h);
        }
        auto joined = runtime.block_on(task.join());
        return joined ? std::move(*joined) : rt::JoinResult<T>(std::unexpected(joined.error()));
    }

    std::expected<void, std::string> verify() {
        auto task = runtime.spawn(circuit::verify_circuit_session(manager, identity(), id));
        auto outcome = finish(task);
        if (!outcome) return std::unexpected(outcome.error().message());
        return std::move(*outcome);
    }

    circuit::VerificationOutcome run_task(
        bool is_reverify, const std::function<void()>& meanwhile = [] {}) {
        auto task = runtime.spawn(circuit::run_circuit_verification_task(manager, job(is_reverify)));
        meanwhile();
        auto outcome = finish(task);
        if (!outcome) return std::unexpected(outcome.error().message());
        if (!*outcome) return std::unexpected(std::string("the verification did not run"));
        return std::move(**outcome);
    }

    rt::Runtime runtime{rt::Runtime::multi_thread(2, "circuit-verify-test")};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<circuit::CircuitManager> manager;
    std::unique_ptr<RelayNode> second;  // outlives the first, which links to it
    std::unique_ptr<testbed::relay_node::QuicRelay> first;
    std::shared_ptr<const crypto::IdentityKey> owner =
        std::make_shared<crypto::IdentityKey>(crypto::testing::seeded_identity(160));
    std::shared_ptr<RelayQuicClient> client;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::optional<rt::JoinHandle<void>> receiver;
    std::shared_ptr<RelaySetupSender> sender;
    circuit::CircuitId id;
};

TEST(CircuitVerificationOverRelay, OneAndTwoRelayCircuitsVerifyAndReachTheirOwnerWithASessionPerRelay) {
    for (const std::size_t relays : {1u, 2u}) {
        SCOPED_TRACE(relays);
        OverRelay rig(relays);
        ASSERT_TRUE(rig.ready());
        TestSink sink(kVerificationEvents);
        const auto verified = rig.verify();
        ASSERT_TRUE(verified) << verified.error();

        const auto sessions = circuit::circuit_session_handle(*rig.manager, rig.id);
        ASSERT_TRUE(sessions);
        EXPECT_EQ(sessions->sessions.size(), relays);
        EXPECT_TRUE(circuit::circuit_reaches_target(*rig.manager, rig.id, rig.owner->text()));
        // Each round runs S, R, S or S, R1, R2, R1, S: the first relay opens
        // its layer once or twice per round, the second once.
        EXPECT_EQ(rig.first->node().routed_blocks(), 2 * relays);
        if (relays == 2) {
            EXPECT_EQ(rig.second->routed_blocks(), 2u);
        }
        EXPECT_EQ(rig.endpoint().ended_rounds(session::CircuitSetupPhase::Offer), 1u);
        EXPECT_EQ(rig.endpoint().ended_rounds(session::CircuitSetupPhase::Finish), 1u);
        EXPECT_TRUE(rig.first->node().refusals().empty()) << rig.first->node().refusals().front().detail;
        EXPECT_EQ(rig.refused_answers(), 0u);
        EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);

        const std::string label = circuit::format_circuit_path(rig.path_identities());
        ASSERT_EQ(sink.count(circuit::kSessionVerificationLogTarget, "circuit setup phase completed"), 2u);
        for (const auto& event : sink.events()) {
            if (event.message == "circuit setup phase completed") {
                EXPECT_EQ(event.field("path"), label);
            }
        }
        EXPECT_EQ(sink.count(circuit::kSessionVerificationLogTarget, "circuit verification completed"), 1u);
    }
}

TEST(CircuitVerificationOverRelay, ReceiptFaultsEndTheVerificationWithTheirText) {
    struct Row {
        const char* name;
        RelayFaults first;
        RelayFaults second;
        std::string error;
        bool path_failure;
    };
    const auto receipt = [](ReceiptFault fault) {
        RelayFaults faults;
        faults.receipt = fault;
        return faults;
    };
    RelayFaults other_block;
    other_block.offer_other_block = true;
    const std::vector<Row> rows{
        {"a stray receipt in place of one", {}, receipt(ReceiptFault::Stray), "Circuit challenge is missing", false},
        {"a dropped receipt", receipt(ReceiptFault::Drop), {}, "Circuit challenge set is incomplete", true},
        {"an extra receipt", {}, receipt(ReceiptFault::Add), "Circuit challenge set is incomplete", true},
        {"an offer naming another block", {}, other_block, "Hop challenge does not match its offer", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OverRelay rig(2, row.first, row.second);
        ASSERT_TRUE(rig.ready());
        TestSink sink(kVerificationEvents);
        const auto outcome = rig.run_task(false);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), row.error);
        ASSERT_EQ(sink.count(circuit::kSessionVerificationLogTarget, "Circuit session establishment failed"), 1u);
        EXPECT_EQ(sink.events().back().field("path_failure"), row.path_failure ? "true" : "false");
        EXPECT_FALSE(circuit::circuit_has_session(*rig.manager, rig.id));
        EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);
    }
}

TEST(CircuitVerificationOverRelay, AReceiptSentTwiceIsRefusedOnTheWireSoTheRoundTimesOut) {
    OverRelay rig(2, {}, [] {
        RelayFaults faults;
        faults.receipt = ReceiptFault::Duplicate;
        return faults;
    }());
    ASSERT_TRUE(rig.ready());
    TestSink sink(kVerificationEvents);
    const auto outcome = rig.run_task(false, [&] {
        EXPECT_TRUE(test::eventually([&] { return rig.refused_answers() == 1 && rig.clock->sleepers() > 0; }));
        rig.clock->advance(circuit::circuit_setup_timeout(*rig.manager));
    });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              "Circuit setup response timed out on path " + circuit::format_circuit_path(rig.path_identities()));
    ASSERT_EQ(sink.count(circuit::kSessionVerificationLogTarget, "Circuit session establishment failed"), 1u);
    EXPECT_EQ(sink.events().back().field("path_failure"), "true");
    EXPECT_EQ(rig.manager->pending_setup_responses.size(), 0u);
}

TEST(CircuitVerificationOverRelay, AResetWhileTheRelayHoldsARoundEndsTheReverification) {
    struct Row {
        const char* name;
        session::CircuitSetupPhase held;
        std::string error;
    };
    for (const Row& row :
         {Row{"offer round", session::CircuitSetupPhase::Offer, "Circuit changed during challenge exchange"},
          Row{"finish round", session::CircuitSetupPhase::Finish, "Circuit changed during activation"}}) {
        SCOPED_TRACE(row.name);
        OverRelay rig(1);
        ASSERT_TRUE(rig.ready());
        const auto verified = rig.verify();
        ASSERT_TRUE(verified) << verified.error();
        RelayFaults hold;
        hold.round = RoundFault::Hold;
        hold.round_phase = row.held;
        rig.first->node().set_faults(hold);

        TestSink sink(kVerificationEvents);
        const auto outcome = rig.run_task(true, [&] {
            EXPECT_TRUE(test::eventually([&] { return rig.first->node().held_rounds() == 1; }));
            circuit::reset_circuit_session(*rig.manager, rig.id);
            EXPECT_EQ(rig.first->node().release_held_rounds(), 1u);
        });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), row.error);
        ASSERT_EQ(sink.count(circuit::kSessionVerificationLogTarget, "Circuit session establishment failed"), 1u);
        EXPECT_EQ(sink.events().back().field("is_reverify"), "true");
        EXPECT_FALSE(circuit::circuit_has_session(*rig.manager, rig.id));
    }
}

TEST(CircuitVerificationOverRelay, EightConcurrentCallersCauseOneOfferRoundAtTheRelay) {
    OverRelay rig(2);
    ASSERT_TRUE(rig.ready());
    std::vector<rt::JoinHandle<std::expected<void, std::string>>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(rig.runtime.spawn(circuit::verify_circuit_session(rig.manager, rig.identity(), rig.id)));
    for (auto& caller : callers) {
        const auto outcome = rig.finish(caller);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(*outcome) << outcome->error();
    }
    EXPECT_EQ(rig.endpoint().ended_rounds(session::CircuitSetupPhase::Offer), 1u);
    EXPECT_EQ(rig.endpoint().ended_rounds(session::CircuitSetupPhase::Finish), 1u);
    EXPECT_TRUE(circuit::circuit_has_session(*rig.manager, rig.id));
}

TEST(CircuitVerificationOverRelay, ARoutedBlockOverTheVerifiedCircuitIsPeeledByTheRelayAndDelivered) {
    OverRelay rig(1);
    ASSERT_TRUE(rig.ready());
    const auto verified = rig.verify();
    ASSERT_TRUE(verified) << verified.error();

    // The target attaches to the relay in process; its notice reaches the
    // owner's route graph.
    struct Inbox {
        std::mutex lock;
        std::vector<std::vector<std::uint8_t>> messages;
    };
    const auto inbox = std::make_shared<Inbox>();
    const crypto::IdentityKey target = crypto::testing::seeded_identity(163);
    const auto binding = std::make_shared<testbed::relay_node::SharedBinding>(163);
    const auto connection = rig.first->node().accept_client(binding, [inbox](std::vector<std::uint8_t> message) {
        const std::lock_guard guard(inbox->lock);
        inbox->messages.push_back(std::move(message));
    });
    api::Challenge challenge{};
    challenge.fill(0x63);
    rig.first->node().receive(connection, test::channel_opening(target, *binding, challenge),
                              session::SessionClock::now());
    ASSERT_TRUE(test::eventually([&] {
        return circuit::target_attachment_relays(*rig.manager, target.text()) ==
               std::vector<std::string>{rig.first->node().identity_text()};
    }));
    {
        const std::lock_guard guard(inbox->lock);
        inbox->messages.clear();  // the handshake answer and the notices
    }

    const std::vector<std::uint8_t> payload = test::pattern_message(4'000);
    auto routed = circuit::prepare_routed_block(*rig.manager, target.text(), payload, pow::smallest_difficulty(true),
                                                *rig.owner, std::nullopt);
    ASSERT_TRUE(routed) << routed.error();
    EXPECT_EQ(routed->circuit_id, rig.id);
    const std::atomic<bool> never{false};
    ASSERT_TRUE(wire::mine_block_proof(routed->packet, never));
    const auto envelope = api::build_block_envelope(*rig.owner, routed->packet, {});
    ASSERT_TRUE(envelope);
    const std::size_t routed_before = rig.first->node().routed_blocks();
    const auto sent = rig.runtime.block_on(send_message_uni(*rig.client, envelope->bytes()));
    ASSERT_TRUE(sent && *sent);

    ASSERT_TRUE(test::eventually([&] {
        const std::lock_guard guard(inbox->lock);
        return !inbox->messages.empty();
    }));
    EXPECT_EQ(rig.first->node().routed_blocks(), routed_before + 1);
    EXPECT_TRUE(rig.first->node().refusals().empty()) << rig.first->node().refusals().front().detail;
    const std::lock_guard guard(inbox->lock);
    ASSERT_EQ(inbox->messages.size(), 1u);
    const auto delivered = wire::read_envelope_view(inbox->messages.front());
    ASSERT_TRUE(delivered);
    EXPECT_FALSE(delivered->circuit_hop) << "the one layer was peeled";
    const auto block = wire::parse_block_view(delivered->data);
    ASSERT_TRUE(block);
    EXPECT_TRUE(std::ranges::equal(block->data(), payload));
    EXPECT_TRUE(wire::block_has_valid_proof(*block));
}

}  // namespace
}  // namespace korvane::relay::transport
