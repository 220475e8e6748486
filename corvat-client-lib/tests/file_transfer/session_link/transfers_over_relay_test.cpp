// Files end to end between two network managers through level-2 test relays
// on UDP loopback, each manager running a file-transfer engine on its
// identity's peer sessions: files of 0 bytes, one chunk and a byte, and
// 64 MiB offered, accepted, received and committed through one relay and
// through two (each end attached to both, and each end attached to one of
// two linked relays, over the two-hop circuits its own planning built), and
// compared with their sources by `b3sum`; likewise with the
// relay losing and duplicating session packets; a relay restarted in the
// middle of a transfer; and a relay that stays down, after which both ends
// give the transfer up with a Stop of reason 4 once the idle deadline has
// passed on the manual clock.
// First: it sets the diagnostics the runtime's headers need.
#include "support/transfer_rig.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "corvat/network/circuits/circuit_plan.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "corvat/network/scheduler/network_scheduler.hpp"
#include "relay/circuit/circuit_store.hpp"

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
namespace state_code = ft::context::state_code;

constexpr std::uint64_t kMiB = 1u << 20;
// No chunk, one chunk and one byte of the next, many chunks.
constexpr std::array<std::uint64_t, 3> kFileSizes{0, 49'153, 64 * kMiB};

class TransfersOverOneRelay : public TransferRig {
protected:
    TransfersOverOneRelay() : TransferRig(1) {}

    // Far beyond any idle period a connection to the test relays reaches.
    static constexpr std::chrono::seconds kCloseBound{300};

    static bool fault(const char* text) {
        ADD_FAILURE() << text;
        return false;
    }

    // The relay forwards the next `passed` session packets (chunks and
    // acknowledgements alike), then drops every one, so that the rest of a
    // transfer waits for what the test does to the relay next, however fast
    // this build moves chunks. What it returns turns true at the first drop.
    // A test cannot wait for the receiver's progress instead: the engine
    // publishes it at its progress deadline on the manual clock, which does
    // not move while the test waits, so a fast transfer shows its whole file
    // at once.
    std::shared_ptr<std::atomic<bool>> forward_then_drop_session_packets(std::uint64_t passed) {
        auto dropping = std::make_shared<std::atomic<bool>>(false);
        auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
        testbed::relay_node::RelayFaults faults;
        faults.packet_fate = [passed, dropping, seen](const testbed::relay_node::ForwardedPacket& packet) {
            using testbed::relay_node::PacketFate;
            if (packet.kind != testbed::relay_node::ForwardedPacket::Kind::SessionPacket) return PacketFate::Forward;
            if (seen->fetch_add(1) < passed) return PacketFate::Forward;
            dropping->store(true);
            return PacketFate::Drop;
        };
        node(0).set_faults(std::move(faults));
        return dropping;
    }

    // The relay stops without closing its connections and a new one takes
    // its port. Neither end hears of it: a new relay cannot reset
    // connections it never had, so each end's QUIC connection ends only once
    // its idle period (the test relay's 30 s idle timeout, or three probe
    // timeouts where those are longer) has passed without an answer, and
    // then the end lets the relay go. The wait follows that close rather
    // than a guess of its time; its bound only keeps a connection that never
    // closes from hanging the test.
    bool restart_relay_unannounced() {
        std::vector<quic::driver::QuicConnectionHandle> connections;
        for (End* end : {&a_, &b_}) {
            const auto relay_connection = end->manager->relay_connections->get(address(0)).value_or(nullptr);
            auto handle = relay_connection && relay_connection->channel_view.transport
                              ? relay_connection->channel_view.transport->connection()
                              : std::nullopt;
            if (!handle) return fault("an end had no connection to the relay");
            connections.push_back(std::move(*handle));
        }
        restart_relay(0);
        for (const auto& connection : connections) {
            const bool closed =
                relay::test::eventually([&] { return connection.connection_close_reason().has_value(); }, kCloseBound);
            if (!closed) return fault("a connection to the stopped relay did not end");
        }
        return reconnect_both();
    }

    // What the scheduler would do after a relay went: each end connects
    // again, learns the other's attachment and builds a new circuit.
    bool reconnect_both() {
        for (End* end : {&a_, &b_}) {
            const bool gone = relay::test::eventually(
                [&] { return network::distinct_connected_relays(*end->manager).empty(); }, kSetUpWait);
            if (!gone) return fault("the relay's going was not noticed");
            // Steps as the scheduler's ticks take them, until the relay's
            // back-off after the lost connection has passed.
            const bool connected = relay::test::eventually(
                [&] {
                    network::pool::RelayStepState state;
                    network::pool::maintain_relay_connections(end->manager, state);
                    return relay::test::eventually(
                        [&] { return network::distinct_connected_relays(*end->manager).size() == 1; }, 250ms);
                },
                kSetUpWait);
            if (!connected) return fault("no new connection");
        }
        if (!await_attachments()) return fault("the attachments were not learnt again");
        for (End* end : {&a_, &b_}) {
            const auto circuit = register_circuit(*end, 0);
            if (!circuit) return fault("no circuit");
            if (!verify_circuit(*end, 0, *circuit)) return fault("the circuit was not verified");
        }
        return true;
    }
};

class TransfersOverTwoRelays : public TransferRig {
protected:
    TransfersOverTwoRelays() : TransferRig(2) {}
};

// A attached to relay 0 alone, B to relay 1 alone, the two relays linked:
// each end learns the other relay and the other end from its relay's
// notices, and its circuit planning and verification, as the scheduler runs
// them, build the two-hop circuit through its relay and the other.
class TransfersAcrossLinkedRelays : public TransferRig {
protected:
    TransfersAcrossLinkedRelays() : TransferRig(2) {
        if (relays_.size() == 2) testbed::relay_node::QuicRelay::link(*relays_[0], *relays_[1]);
    }

    static bool fault(const std::string& text) {
        ADD_FAILURE() << text;
        return false;
    }

    bool start_linked() {
        if (!start(a_, 61, 0) || !start(b_, 62, 1)) return fault("an end did not connect to its relay");
        for (End* end : {&a_, &b_}) {
            const End& other = end == &a_ ? b_ : a_;
            const std::string other_relay = relay_identity(end == &a_ ? 1 : 0);
            const bool known = relay::test::eventually(
                [&] {
                    const auto attached = relay::circuit::target_attachment_relays(*end->manager->circuits, other.key);
                    return attached.size() == 1 && attached[0] == other_relay;
                },
                kSetUpWait);
            if (!known) return fault("an end did not learn where the other is attached");
        }
        for (End* end : {&a_, &b_}) {
            if (!build_two_hop_circuit(*end, end == &a_ ? 0 : 1)) return false;
        }
        return start_engine(a_, ta_, b_, rig_transfer_timings()) && start_engine(b_, tb_, a_, rig_transfer_timings());
    }

    // Planning and verification as the scheduler's rounds run them, until
    // the end owns a verified circuit through its relay `first` and the
    // other.
    bool build_two_hop_circuit(End& end, std::size_t first) {
        network::set_circuit_hop_range(*end.manager, 2, 2);
        const std::vector<std::string> owners{end.key};
        const std::vector<std::string> expected{end.key, relay_identity(first), relay_identity(1 - first)};
        std::optional<std::string> built;
        const bool verified = relay::test::eventually(
            [&] {
                network::circuits::plan_target_circuits(*end.manager->circuits, owners);
                network::scheduler::refresh_target_circuits(*end.manager, end.key, false, std::chrono::seconds(0));
                return relay::test::eventually(
                    [&] {
                        for (const auto& record : relay::circuit::circuit_candidate_snapshot(*end.manager->circuits)) {
                            std::vector<std::string> path;
                            for (const auto& node : record.path)
                                path.push_back(node.identity);
                            if (path == expected &&
                                relay::circuit::circuit_reaches_target(*end.manager->circuits, record.id, end.key)) {
                                built = record.id;
                                return true;
                            }
                        }
                        return false;
                    },
                    2s);
            },
            kSetUpWait);
        if (!verified) return fault("no verified two-hop circuit from relay " + std::to_string(first));
        // The only circuits of the end are its two-hop ones.
        for (const auto& record : relay::circuit::circuit_candidate_snapshot(*end.manager->circuits)) {
            if (!record.path.empty() && record.path[0].identity == end.key && record.path.size() != 3)
                return fault("a circuit of " + std::to_string(record.path.size() - 1) + " relays");
        }
        return true;
    }
};

TEST_F(TransfersAcrossLinkedRelays, FilesArriveWholeOverTwoHopCircuits) {
    ASSERT_TRUE(start_linked());
    for (const std::uint64_t size : kFileSizes)
        EXPECT_TRUE(transfer_file(size)) << size << " bytes";
    // Every chunk crossed the link, from relay 0 to relay 1.
    EXPECT_GT(node(0).session_packets_to_links(), 64 * kMiB / 49'152);
    EXPECT_GT(node(1).session_packets_to_links(), 0u);
}

TEST_F(TransfersOverOneRelay, FilesArriveWholeAndOtherPayloadsStillReachTheIdentitysHandler) {
    ASSERT_TRUE(start_transfers());
    for (const std::uint64_t size : kFileSizes)
        EXPECT_TRUE(transfer_file(size)) << size << " bytes";
    // Every frame went to the engines, none to the handler beside them.
    EXPECT_TRUE(a_.inbox->messages().empty());
    EXPECT_TRUE(b_.inbox->messages().empty());

    const auto key = a_.identity->public_key().bytes();
    const std::vector<std::uint8_t> note{'h', 'e', 'l', 'l', 'o'};
    const auto sent =
        run(network::peer_sessions::send_session_payload(a_.manager, std::span<const std::uint8_t>(key), b_.key, note));
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(relay::test::eventually([&] { return b_.inbox->messages().size() == 1; }));
    EXPECT_EQ(b_.inbox->messages()[0].payload, note);
    EXPECT_EQ(b_.inbox->messages()[0].sender, a_.key);
}

TEST_F(TransfersOverTwoRelays, FilesArriveWhole) {
    ASSERT_TRUE(start_transfers());
    for (const std::uint64_t size : kFileSizes)
        EXPECT_TRUE(transfer_file(size)) << size << " bytes";
    EXPECT_GT(node(0).forwarded_session_packets() + node(1).forwarded_session_packets(), 64 * kMiB / 49'152);
}

TEST_F(TransfersOverOneRelay, FilesArriveWholeWhenTheRelayLosesAndDuplicatesOneSessionPacketInAHundred) {
    auto random = std::make_shared<std::mt19937_64>(68);
    testbed::relay_node::RelayFaults faults;
    faults.packet_fate = [random](const testbed::relay_node::ForwardedPacket& packet) {
        if (packet.kind != testbed::relay_node::ForwardedPacket::Kind::SessionPacket)
            return testbed::relay_node::PacketFate::Forward;
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        const double value = draw(*random);
        if (value < 0.01) return testbed::relay_node::PacketFate::Drop;
        if (value < 0.02) return testbed::relay_node::PacketFate::Duplicate;
        return testbed::relay_node::PacketFate::Forward;
    };
    node(0).set_faults(std::move(faults));
    ASSERT_TRUE(start_transfers());
    for (const std::uint64_t size : kFileSizes)
        EXPECT_TRUE(transfer_file(size)) << size << " bytes";
    const auto refusals = node(0).refusals();
    const auto dropped =
        std::ranges::count_if(refusals, [](const auto& refusal) { return refusal.detail == "session packet dropped"; });
    EXPECT_GT(dropped, 0);
}

TEST_F(TransfersOverOneRelay, ATransferCompletesAcrossARestartOfTheRelay) {
    ASSERT_TRUE(start_transfers());
    // About a quarter of the 342 chunks, with their acknowledgements, cross
    // before the relay goes; the relay that takes its place forwards all.
    const auto dropping = forward_then_drop_session_packets(170);
    EXPECT_TRUE(transfer_file(16 * kMiB, [&] {
        if (!relay::test::eventually([&] { return dropping->load(); }, kTransferWait))
            return fault("the relay never held the transfer back");
        return restart_relay_unannounced();
    }));
}

TEST_F(TransfersOverOneRelay, WithTheRelayDownBothEndsStopWithReasonFourOnceTheIdleDeadlinePasses) {
    // The default retransmissions: the sender's retries outlast the deadline.
    ASSERT_TRUE(start_transfers(ft::window::FileTransferTimings{}));
    // About 2 MiB of chunks, with their acknowledgements, cross before the
    // relay goes.
    const auto dropping = forward_then_drop_session_packets(80);
    const auto source = folder_.path() / "source.bin";
    test_support::write_patterned_file(source, 16 * kMiB, 4);
    const auto transfer = offer(source);
    ASSERT_TRUE(transfer);
    ASSERT_TRUE(
        tb_.engine->accept_offer(a_.key, *transfer, test_support::receiving_file(folder_.path() / "received.part")));
    ASSERT_TRUE(relay::test::eventually([&] { return dropping->load(); }, kTransferWait));
    relays_[0].reset();

    // Short of the idle deadline both still hold on.
    leap(55s);
    for (const TransferEnd* end : {&ta_, &tb_}) {
        const auto shown = end->entry(*transfer);
        ASSERT_TRUE(shown);
        EXPECT_GE(shown->state, state_code::kOutgoingOffered);
    }
    leap(7s);
    for (const TransferEnd* end : {&ta_, &tb_}) {
        ASSERT_TRUE(await_state(*end, *transfer, state_code::kStopped, 10'000ms));
        EXPECT_EQ(end->entry(*transfer)->final_code, ft::window::reason::kRetryLimit);
    }
}

}  // namespace
}  // namespace korvane::corvat::test
