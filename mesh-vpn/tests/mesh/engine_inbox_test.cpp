// The receive handler and the engine inbox: where each file identifier goes
// and who is sender-checked, the arrival order with its bounded control
// preference, full and ended queues, and the session-channel take-out.
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/metrics/send_phase.hpp"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
using corvat::events::ReceivedMessage;

// The identifier occupies bytes 4 to 7 and the rest is 0x11. A size below 8 leaves no room for it,
// so payload_with("RLVC", 7) yields seven filler bytes and is classified as data.
std::vector<std::uint8_t> payload_with(std::string_view identifier, std::size_t size = 16) {
    std::vector<std::uint8_t> out(size, 0x11);
    if (identifier.size() == 4 && size >= 8) std::copy(identifier.begin(), identifier.end(), out.begin() + 4);
    return out;
}

// A non-null registration is what marks a message as having come over a peer session; without
// over_session the session stays empty.
ReceivedMessage message_from(std::string sender, std::vector<std::uint8_t> payload, bool over_session = true) {
    ReceivedMessage out{
        .sender = std::move(sender), .payload = std::move(payload), .deadline = std::nullopt, .session = {}};
    if (over_session) {
        out.session.session_id.fill(7);
        out.session.registration = std::make_shared<relay::circuit::PeerSessionManager>();
    }
    return out;
}

class EngineInboxTest : public ::testing::Test {
protected:
    // The counter accumulates over the life of the hub, so a test that checks one step compares it
    // with an earlier reading.
    std::uint64_t drops() const { return telemetry::read_status_snapshot(*hub_).packets_dropped; }

    // Waits if nothing readable is queued, so a test calls this after routing a message it expects
    // to get back.
    std::optional<EngineMessage> next(bool include_control = true) {
        return runtime_.block_on(recv_engine_message(parts_.inbox, include_control)).value();
    }

    rt::Runtime runtime_{rt::Runtime::current_thread("inbox-test")};
    // Must stay above parts_, because the inbox is built with this hub and reports its drops
    // there.
    std::shared_ptr<telemetry::StatusHub> hub_ = telemetry::new_status_hub();
    EngineInboxParts parts_ = make_engine_inbox(hub_);
};

TEST_F(EngineInboxTest, EachIdentifierReachesItsQueueAndOnlyTheSessionPeerPassesTheSenderCheck) {
    const std::string peer = "peer-a";
    const std::string stranger = "peer-b";
    // Fixes the session peer as peer-a. This has to come before any routing, since an unset slot
    // lets every sender through and the stranger rows would be queued.
    auto channels = take_session_channels(parts_.inbox, peer);
    ASSERT_TRUE(channels);
    // The route follows from the payload alone, while queued also reflects the sender check: RLHD
    // from peer-b is classified as HomeDirectory and still dropped.
    const struct Row {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string sender;
        InboxRoute route;
        bool queued;
    } rows[] = {
        {"RLHP is never accepted", payload_with("RLHP"), peer, InboxRoute::Refused, false},
        {"RLFT from the peer", payload_with("RLFT"), peer, InboxRoute::FileTransfer, true},
        {"RLFT is never sender-checked", payload_with("RLFT"), stranger, InboxRoute::FileTransfer, true},
        {"RLHD from the peer", payload_with("RLHD"), peer, InboxRoute::HomeDirectory, true},
        {"RLHD from another sender", payload_with("RLHD"), stranger, InboxRoute::HomeDirectory, false},
        {"RLVM from the peer", payload_with("RLVM"), peer, InboxRoute::Management, true},
        {"RLVC from the peer", payload_with("RLVC"), peer, InboxRoute::Control, true},
        {"RLVC from another sender", payload_with("RLVC"), stranger, InboxRoute::Control, false},
        {"another identifier is data", payload_with("RLVP"), peer, InboxRoute::Data, true},
        {"seven bytes carry no identifier", payload_with("RLVC", 7), peer, InboxRoute::Data, true},
        {"an empty payload is data", {}, peer, InboxRoute::Data, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(classify_engine_payload(row.payload), row.route);
        const std::uint64_t before = drops();
        // True even for refused and dropped messages. The result tells whether the VPN queues are
        // still open, not whether this message was kept; the drop counter shows that.
        EXPECT_TRUE(parts_.handler->route_engine_message(message_from(row.sender, row.payload)));
        EXPECT_EQ(drops(), before + (row.queued ? 0 : 1));
        // Looks only in the queue the row expects, without waiting. A message sent to a wrong
        // queue therefore shows up as missing instead of blocking the test.
        auto take = [&]() -> std::optional<std::vector<std::uint8_t>> {
            switch (row.route) {
                case InboxRoute::FileTransfer: {
                    auto frame = channels->file_transfer.try_receive();
                    if (!frame) return std::nullopt;
                    // File transfer frames skip the sender check, so the frame has to carry the
                    // sender for its reader to judge.
                    EXPECT_EQ(frame->sender, row.sender);
                    return frame->payload;
                }
                case InboxRoute::HomeDirectory: {
                    auto m = channels->home_directory.try_receive();
                    return m ? std::optional(m->payload) : std::nullopt;
                }
                case InboxRoute::Management: {
                    auto m = parts_.inbox.management->try_receive();
                    return m ? std::optional(m->payload) : std::nullopt;
                }
                case InboxRoute::Control: {
                    auto m = parts_.inbox.control->try_receive();
                    return m ? std::optional(m->payload) : std::nullopt;
                }
                case InboxRoute::Data: {
                    auto m = parts_.inbox.data->try_receive();
                    return m ? std::optional(m->payload) : std::nullopt;
                }
                case InboxRoute::Refused: return std::nullopt;
            }
            return std::nullopt;
        };
        auto got = take();
        EXPECT_EQ(got.has_value(), row.queued);
        if (got) {
            EXPECT_EQ(*got, row.payload);
        }
    }
}

TEST_F(EngineInboxTest, EntriesCarrySequenceSenderAndWhetherTheyCameOverAnAuthenticatedSession) {
    // An unset slot lets any sender through, and every message takes a
    // sequence number, dropped ones too.
    EXPECT_TRUE(parts_.handler->route_engine_message(message_from("x", payload_with("RLVC"))));
    EXPECT_TRUE(parts_.handler->route_engine_message(message_from("y", payload_with("RLHP"))));
    EXPECT_TRUE(parts_.handler->route_engine_message(message_from("z", payload_with("RLVP"), false)));
    // The refused RLHP message used up number 1, which is why the two surviving messages carry 0
    // and 2.
    auto first = next();
    auto second = next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sender, "x");
    EXPECT_EQ(first->sequence, 0u);
    EXPECT_TRUE(first->delivery.authenticated);
    EXPECT_EQ(second->sender, "z");
    EXPECT_EQ(second->sequence, 2u);
    EXPECT_FALSE(second->delivery.authenticated) << "no peer session: the service must refuse it";
}

TEST_F(EngineInboxTest, ControlOvertakesOlderDataAtMostEightTimesInARow) {
    // Data seq 0 first, then ten controls (seq 1..10), then data seq 11.
    parts_.handler->route_engine_message(message_from("p", payload_with("RLVP")));
    for (int i = 0; i < 10; ++i)
        parts_.handler->route_engine_message(message_from("p", payload_with("RLVC")));
    parts_.handler->route_engine_message(message_from("p", payload_with("RLVP")));
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 12; ++i) {
        auto m = next();
        ASSERT_TRUE(m);
        order.push_back(m->sequence);
    }
    // Controls 1 to 8 pass the older data message 0, and then the limit of eight lets it through.
    // Controls 9 and 10 are older than data 11, so they come next by age as well as by preference.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 9, 10, 11}));
    // Handing out data resets the streak, so the next burst of control gets its full allowance
    // again.
    EXPECT_EQ(parts_.inbox.control_streak, 0u);
}

TEST_F(EngineInboxTest, ControlStaysQueuedWhileOnlyDataIsRead) {
    parts_.handler->route_engine_message(message_from("p", payload_with("RLVC")));
    parts_.handler->route_engine_message(message_from("p", payload_with("RLVP")));
    // Control is excluded from this read, so the newer data message comes out although control 0
    // arrived first.
    auto data = next(false);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->sequence, 1u);
    // The control message must not even be moved into the inbox's holding slot; it stays in its
    // queue until a read asks for control.
    EXPECT_FALSE(parts_.inbox.pending_control);
    auto control = next(true);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->sequence, 0u);
}

TEST_F(EngineInboxTest, AWaitingReadGetsTheFirstArrivalFromEitherQueue) {
    // The inbox is a parameter, not a capture: the closure is gone by the end of this statement,
    // while the spawned coroutine still runs and would be left with dangling captures.
    auto reader = runtime_.spawn([](EngineInbox& inbox) -> rt::Task<std::uint64_t> {
        auto m = co_await recv_engine_message(inbox, true);
        // 999 cannot be a sequence number here, so an ended read fails the comparison with 0
        // instead of passing for a message.
        co_return m ? m->sequence : 999;
    }(parts_.inbox));
    parts_.handler->route_engine_message(message_from("p", payload_with("RLVC")));
    EXPECT_EQ(runtime_.block_on(reader.join()).value().value(), 0u);
}

TEST_F(EngineInboxTest, FullQueuesOnlyCountDropsAndKeepWhatIsQueued) {
    // One message more than fits: the last is counted as a drop, yet the handler still returns
    // true.
    for (std::size_t i = 0; i < kManagementQueueCapacity + 1; ++i)
        EXPECT_TRUE(parts_.handler->route_engine_message(message_from("p", payload_with("RLVM"))));
    EXPECT_EQ(drops(), 1u);
    EXPECT_EQ(parts_.inbox.management->size(), kManagementQueueCapacity);
    for (std::size_t i = 0; i < kDataQueueCapacity + 3; ++i)
        EXPECT_TRUE(parts_.handler->route_engine_message(message_from("p", payload_with("RLVP"))));
    // One management drop plus three data drops: both queues feed the same counter.
    EXPECT_EQ(drops(), 4u);
    EXPECT_EQ(parts_.inbox.data->size(), kDataQueueCapacity);
    auto first = next(false);
    ASSERT_TRUE(first);
    // Management messages took numbers 0 to kManagementQueueCapacity, including the dropped one,
    // so the first data message has the next number. Overflow turns away the newcomer and leaves
    // the queued messages alone.
    EXPECT_EQ(first->sequence, kManagementQueueCapacity + 1) << "the oldest stays first";
}

TEST_F(EngineInboxTest, ConcurrentSendersTakeDistinctSequenceNumbersAndEveryMessageIsCountedOnce) {
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this] {
            for (int i = 0; i < kEach; ++i)
                parts_.handler->on_receive(message_from("p", payload_with("RLVP")));
        });
    }
    // All senders must finish before the counts are read, as nothing drains the queue meanwhile
    // and the totals are exact only then.
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(parts_.inbox.data->size(), kDataQueueCapacity);
    // Of 800 messages the queue keeps its capacity and the rest must appear as drops. The sum
    // works only while 800 exceeds that capacity.
    EXPECT_EQ(drops(), kThreads * kEach - kDataQueueCapacity);
    std::set<std::uint64_t> sequences;
    while (auto m = parts_.inbox.data->try_receive())
        sequences.insert(m->sequence);
    // A set discards duplicates, so a size equal to the capacity proves that no two queued
    // messages share a number.
    EXPECT_EQ(sequences.size(), kDataQueueCapacity);
    // The set is ordered, so rbegin is the largest number; with 800 taken from 0 upward it cannot
    // exceed 799.
    EXPECT_LT(*sequences.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST_F(EngineInboxTest, TheDataQueueStageEndsByHowTheMessageLeft) {
    namespace metrics = relay::metrics;
    // These metrics belong to the whole process and may hold counts from other tests, so the
    // checks use differences between two snapshots.
    const auto stage = [] {
        return metrics::relay_metrics()
            .snapshot_receive_phases()[static_cast<std::size_t>(metrics::ReceivePhase::VpnDataQueueResidence)];
    };
    const auto before = stage();
    for (std::size_t i = 0; i < kDataQueueCapacity + 1; ++i)
        parts_.handler->route_engine_message(message_from("p", payload_with("RLVP", 100)));
    // If control messages carried the stage too, this one would raise the cancelled count by one
    // when the inbox goes.
    parts_.handler->route_engine_message(message_from("p", payload_with("RLVC")));
    ASSERT_TRUE(next(false));
    // Replacing the inbox destroys its queues, and the messages still inside end their stage as
    // cancelled: capacity queued, less the one handed out.
    parts_.inbox = EngineInbox{};
    const auto after = stage();
    EXPECT_EQ(after.succeeded - before.succeeded, 1u) << "handed out";
    EXPECT_EQ(after.failed - before.failed, 1u) << "refused by the full queue";
    EXPECT_EQ(after.cancelled - before.cancelled, kDataQueueCapacity - 1) << "released with the inbox";
    // One item and its bytes per data message; control messages carry no stage.
    EXPECT_EQ(after.outcome_blocks[0][5] - before.outcome_blocks[0][5], 1u);
    EXPECT_EQ(after.outcome_blocks[0][2] - before.outcome_blocks[0][2], 100u);
}

TEST_F(EngineInboxTest, EndedQueuesDropSilentlyExceptTheVpnQueuesWhichReportClosed) {
    platform::logging::TestSink sink("mesh_vpn::mesh::engine=debug");
    {
        // The inner block destroys the channels at its end, which closes the receiving side of
        // file transfer and home directory. Taking them without a peer keeps the sender check off,
        // so the RLHD message below reaches its ended queue and is not counted as a drop for its
        // sender.
        auto channels = take_session_channels(parts_.inbox, std::nullopt);
        ASSERT_TRUE(channels);
    }
    parts_.inbox = EngineInbox{};
    EXPECT_TRUE(parts_.handler->route_engine_message(message_from("p", payload_with("RLHD"))));
    EXPECT_TRUE(parts_.handler->route_engine_message(message_from("p", payload_with("RLFT"))));
    EXPECT_TRUE(parts_.handler->route_engine_message(message_from("p", payload_with("RLVM"))));
    // Control and data are the queues whose end is reported, by returning false; the three calls
    // above return true although their queues have ended too.
    EXPECT_FALSE(parts_.handler->route_engine_message(message_from("p", payload_with("RLVC"))));
    EXPECT_FALSE(parts_.handler->route_engine_message(message_from("p", payload_with("RLVP"))));
    EXPECT_EQ(drops(), 0u) << "an ended queue is not a full one";
    // This entry point logs the closed queue. The two refused calls above logged nothing, so the
    // count below is one.
    parts_.handler->on_engine_message(message_from("p", payload_with("RLVP")));
    std::size_t closed = 0;
    for (const auto& event : sink.events())
        closed += event.message == "VPN incoming queue closed";
    EXPECT_EQ(closed, 1u);
}

TEST_F(EngineInboxTest, OnlyTheFirstTakeOutGetsTheChannelsAndTheFirstPeerStays) {
    auto first = take_session_channels(parts_.inbox, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_FALSE(take_session_channels(parts_.inbox, std::string("late")));
    // Also shows that the failed second call did not store "late" as the peer.
    EXPECT_FALSE(parts_.session_peer->get()) << "a take-out without a peer leaves the slot unset";

    EngineInboxParts other = make_engine_inbox(hub_);
    ASSERT_TRUE(take_session_channels(other.inbox, std::string("host")));
    EXPECT_FALSE(other.session_peer->set("intruder"));
    EXPECT_EQ(other.session_peer->get(), "host");
    // With the channel taken out, the read ends at once with nothing instead of waiting for a
    // frame.
    EXPECT_FALSE(runtime_.block_on(recv_file_transfer_frame(parts_.inbox)).value()) << "taken out: nothing to read";
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh
