// The batching task on a current-thread runtime driven step by step, with a
// manual clock, the real outbound queue and a recording send in place of
// the relay network; what it records is decoded as the far end would.
#include "mesh_vpn/service/batching/batch_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/outbound_queue.hpp"

namespace korvane::mesh_vpn::service::batching {
namespace {

namespace rt = platform::runtime;
namespace auth = admission::home_authorization;
using queue::QueueClass;
using queue::testing::PacketShape;

// Stands in for the relay network: records every message, optionally holds
// each send until released, and fails them with `failure` when set.
struct RecordingSend {
    struct Sent {
        std::string destination;
        Bytes message;
    };
    std::vector<Sent> sent;
    // The storage of each message as its send began.
    std::vector<const std::uint8_t*> buffers;
    bool hold = false;
    std::size_t held = 0;
    rt::Notify release;
    std::optional<ServiceError> failure;

    BatchMessageSend send() {
        return [this](Destination destination, const Bytes& message) -> rt::Task<std::expected<void, ServiceError>> {
            buffers.push_back(message.data());
            if (hold) {
                // Counted down also when the send is abandoned at this wait.
                struct Held {
                    std::size_t& count;
                    ~Held() { --count; }
                } waiting{++held};
                co_await release.notified();
            }
            // Read after the hold: the lent message must still be this send's.
            sent.push_back({std::string(destination->begin(), destination->end()), message});
            if (failure) co_return std::unexpected(*failure);
            co_return std::expected<void, ServiceError>{};
        };
    }
};

class BatcherTest : public queue::testing::QueueFixture {
protected:
    rt::Runtime runtime{rt::Runtime::current_thread()};
    rt::CancellationToken shutdown;
    RecordingSend sink;

    rt::JoinHandle<std::expected<BatcherStop, ServiceError>> start(QueueClass queue_class = QueueClass::General) {
        return runtime.spawn(run_vpn_batcher(queue, sink.send(), shutdown, hub, queue_class));
    }

    void settle() { runtime.run_until_idle(); }

    BatcherStop stop(rt::JoinHandle<std::expected<BatcherStop, ServiceError>>& batcher) {
        shutdown.cancel();
        settle();
        auto joined = batcher.try_join();
        const bool ended = joined && *joined && **joined;
        EXPECT_TRUE(ended);
        return ended ? ***joined : BatcherStop{};
    }

    std::uint64_t hub_sent() const { return telemetry::read_status_snapshot(*hub).packets_sent; }

    queue::QueueAuthorization queued(const auth::HomeAuthorization& authorization) {
        return queue::QueueAuthorization{authorization.view_handle(), authorization.home_session_id()};
    }

    auth::HomeAuthorization home_authorization() {
        return auth::create_active_home_authorization(clock, auth::HomeLeaseRecord{}, auth::PeerSessionBinding{});
    }
};

TEST_F(BatcherTest, SendsBatchesOfAtMost32DecodableAsTheQueuedPackets) {
    platform::logging::TestSink logs("info");
    auto batcher = start();
    offer(PacketShape{.flow = 1000, .bytes = 100}, 40);
    offer(PacketShape{.destination = "peer-b", .flow = 2000, .bytes = 60}, 3);
    settle();

    std::size_t packets = 0;
    std::size_t to_b = 0;
    for (const auto& sent : sink.sent) {
        auto decoded = vpn_messages::decode_vpn_envelope(sent.message);
        ASSERT_TRUE(decoded) << errors::to_string(decoded.error());
        EXPECT_LE(decoded->size(), 32U);
        for (const auto& packet : decoded->packets()) {
            const auto expected = queue::testing::udp_packet(sent.destination == "peer-a" ? 1000 : 2000,
                                                             sent.destination == "peer-a" ? 100 : 60, 0);
            EXPECT_TRUE(std::equal(packet.begin(), packet.end(), expected.begin(), expected.end()));
        }
        packets += decoded->size();
        if (sent.destination == "peer-b") to_b += decoded->size();
    }
    EXPECT_EQ(packets, 43U);
    EXPECT_EQ(to_b, 3U);
    EXPECT_EQ(hub_sent(), 43U);

    const auto stopped = stop(batcher);
    EXPECT_TRUE(stopped.by_shutdown);
    EXPECT_EQ(stopped.totals.batches, sink.sent.size());
    EXPECT_EQ(stopped.totals.packets, 43U);
    EXPECT_EQ(stopped.totals.ip_bytes, 40U * 100 + 3 * 60);
    EXPECT_EQ(logs.count(queue::kSenderLogTarget, "VPN packet batching stopped"), 1U);
}

// Sends in flight together each keep the message lent to them until they
// end, and later batches are encoded into the buffers those sends gave back.
TEST_F(BatcherTest, SendsInFlightKeepTheirOwnMessagesAndLaterSendsReuseTheirBuffers) {
    const std::map<std::string, std::uint16_t> peers = {{"peer-a", 1000}, {"peer-b", 2000}, {"peer-c", 3000}};
    auto batcher = start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sink.hold = true;
        sink.sent.clear();
        const std::size_t first_buffer = sink.buffers.size();
        for (const auto& [peer, flow] : peers)
            offer(PacketShape{.destination = peer, .flow = flow, .bytes = static_cast<std::size_t>(flow / 10)}, 4);
        settle();
        ASSERT_EQ(sink.held, peers.size());
        sink.hold = false;
        sink.release.notify_waiters();
        settle();
        ASSERT_EQ(sink.sent.size(), peers.size());
        for (const auto& sent : sink.sent) {
            const auto decoded = vpn_messages::decode_vpn_envelope(sent.message);
            ASSERT_TRUE(decoded) << sent.destination;
            ASSERT_EQ(decoded->size(), 4U) << sent.destination;
            const std::uint16_t flow = peers.at(sent.destination);
            const auto expected = queue::testing::udp_packet(flow, flow / 10, 0);
            for (const auto& packet : decoded->packets())
                EXPECT_TRUE(std::ranges::equal(packet, expected)) << sent.destination;
        }
        const std::vector<const std::uint8_t*> these(sink.buffers.begin() + first_buffer, sink.buffers.end());
        EXPECT_EQ(std::set<const std::uint8_t*>(these.begin(), these.end()).size(), peers.size());
        if (round == 1) {
            for (const auto* buffer : these) {
                EXPECT_NE(std::ranges::find(sink.buffers.begin(), sink.buffers.begin() + first_buffer, buffer),
                          sink.buffers.begin() + first_buffer);
            }
        }
    }
    const auto stopped = stop(batcher);
    EXPECT_EQ(stopped.totals.packets, 2U * 4 * peers.size());
    EXPECT_EQ(hub_sent(), 2U * 4 * peers.size());
}

// One send slot serves batch after batch: each message is exactly its own
// batch's encoding (none of a larger earlier one's bytes left over), and a
// failed send leaves nothing behind for the next.
TEST_F(BatcherTest, ARecycledSendSlotSendsEachBatchAsItsOwn) {
    struct Step {
        std::uint16_t flow;
        std::size_t bytes;
        std::size_t packets;
        bool fails;
    };
    const Step steps[] = {{1000, 1000, 32, false}, {2000, 40, 1, true}, {3000, 100, 5, false}, {4000, 60, 2, false}};
    auto batcher = start();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.flow);
        const auto sent_before = hub_sent();
        const auto drops_before = hub_drops();
        sink.failure.reset();
        if (step.fails) sink.failure = mesh::delivery_failed("no route");
        sink.sent.clear();
        offer(PacketShape{.flow = step.flow, .bytes = step.bytes}, step.packets);
        settle();
        ASSERT_EQ(sink.sent.size(), 1U);
        const std::vector<Bytes> expected(step.packets, queue::testing::udp_packet(step.flow, step.bytes, 0));
        EXPECT_EQ(sink.sent[0].message, *vpn_messages::encode_vpn_batch(std::span<const Bytes>(expected)));
        EXPECT_EQ(hub_sent() - sent_before, step.fails ? 0U : step.packets);
        EXPECT_EQ(hub_drops() - drops_before, step.fails ? step.packets : 0U);
    }
    // The first, largest batch grew the one buffer every later one reused.
    EXPECT_EQ(std::set<const std::uint8_t*>(sink.buffers.begin(), sink.buffers.end()).size(), 1U);
    EXPECT_EQ(stop(batcher).totals.batches, std::size(steps));
}

// Sixteen held sends fill every slot; the (smaller) batches after them wait
// in the queue and then go out through the slots the first ones freed, each
// to its own destination with its own packets.
TEST_F(BatcherTest, SixteenSendsRunAtOnceAndLaterBatchesReuseTheirSlots) {
    constexpr std::size_t kPeers = 20;
    sink.hold = true;
    auto batcher = start();
    for (std::size_t i = 0; i < kPeers; ++i)
        offer(PacketShape{.destination = "peer-" + std::to_string(i),
                          .flow = static_cast<std::uint16_t>(1000 + i),
                          .bytes = 240 - 10 * i},
              2);
    settle();
    ASSERT_EQ(sink.held, kMaxSendsInFlight);
    EXPECT_EQ(counters().queued_packets, 2 * (kPeers - kMaxSendsInFlight));
    sink.hold = false;
    sink.release.notify_waiters();
    settle();
    ASSERT_EQ(sink.sent.size(), kPeers);
    std::set<std::string> destinations;
    for (const auto& sent : sink.sent) {
        const std::size_t i = std::stoul(sent.destination.substr(5));
        const std::vector<Bytes> expected(
            2, queue::testing::udp_packet(static_cast<std::uint16_t>(1000 + i), 240 - 10 * i, 0));
        EXPECT_EQ(sent.message, *vpn_messages::encode_vpn_batch(std::span<const Bytes>(expected))) << i;
        destinations.insert(sent.destination);
    }
    EXPECT_EQ(destinations.size(), kPeers);
    const std::set<const std::uint8_t*> first(sink.buffers.begin(), sink.buffers.begin() + kMaxSendsInFlight);
    EXPECT_EQ(first.size(), kMaxSendsInFlight);
    for (auto later = sink.buffers.begin() + kMaxSendsInFlight; later != sink.buffers.end(); ++later)
        EXPECT_TRUE(first.contains(*later));
    EXPECT_EQ(stop(batcher).totals.packets, 2 * kPeers);
}

// Sent or refused by the encoder, every packet's buffer goes back to the
// pool the ingress copies packets into.
TEST_F(BatcherTest, PacketBuffersGoBackToThePoolSentOrRefused) {
    auto pool = std::make_shared<ingress::PayloadPool>(1500, 64);
    auto batcher = runtime.spawn(run_vpn_batcher(queue, sink.send(), shutdown, hub, QueueClass::General, pool));
    offer(PacketShape{}, 3);
    auto refused = queue::testing::outbound_packet(PacketShape{.destination = "peer-b"}, clock->now());
    refused.payload.resize(10);
    ASSERT_EQ(queue::enqueue_vpn_packet(*queue, std::move(refused)), 0U);
    settle();
    EXPECT_EQ(sink.sent.size(), 1U);
    EXPECT_EQ(hub_drops(), 1U);
    EXPECT_EQ(pool->free_buffers(), 4U);
    stop(batcher);
}

TEST_F(BatcherTest, ServesOnlyItsOwnClass) {
    auto dns = start(QueueClass::Dns);
    offer(PacketShape{.flow = 1000}, 2);
    offer(PacketShape{.flow = 53, .queue_class = QueueClass::Dns}, 2);
    settle();
    ASSERT_EQ(sink.sent.size(), 1U);
    EXPECT_EQ(vpn_messages::decode_vpn_envelope(sink.sent[0].message)->size(), 2U);
    EXPECT_EQ(counters().queued_packets, 2U);
    stop(dns);
}

TEST_F(BatcherTest, AFailedSendIsCountedAndTheTaskGoesOn) {
    platform::logging::TestSink logs("info");
    sink.failure = mesh::delivery_failed("no route");
    auto batcher = start();
    offer(PacketShape{}, 3);
    settle();
    offer(PacketShape{}, 2);
    settle();
    EXPECT_EQ(sink.sent.size(), 2U);
    EXPECT_EQ(hub_drops(), 5U);
    EXPECT_EQ(hub_sent(), 0U);
    EXPECT_EQ(logs.count(queue::kSenderLogTarget, kSendFailedText), 2U);
    const auto stopped = stop(batcher);
    // Failed sends count in the totals, the hub counts only what was sent.
    EXPECT_EQ(stopped.totals.batches, 2U);
    EXPECT_EQ(stopped.totals.packets, 5U);
}

TEST_F(BatcherTest, ABatchTheEncoderRefusesIsDroppedAndTheTaskGoesOn) {
    platform::logging::TestSink logs("info");
    auto batcher = start();
    // Shorter than any IP header: the queue takes it, the encoder does not.
    for (int i = 0; i < 3; ++i) {
        auto packet =
            queue::testing::outbound_packet(PacketShape{.destination = "peer-" + std::to_string(i)}, clock->now());
        packet.payload.resize(10);
        ASSERT_EQ(queue::enqueue_vpn_packet(*queue, std::move(packet)), 0U);
        settle();
    }
    offer(PacketShape{}, 2);
    settle();
    EXPECT_EQ(hub_drops(), 3U);
    EXPECT_EQ(logs.count(queue::kSenderLogTarget, kEncodeRefusedText), 1U);
    ASSERT_EQ(sink.sent.size(), 1U);
    const auto stopped = stop(batcher);
    EXPECT_EQ(stopped.encode_refusals, 3U);
    EXPECT_EQ(stopped.totals.packets, 2U);
}

TEST_F(BatcherTest, ShutdownWinsOverAReadyBatchAndAbandonsSendsInFlight) {
    sink.hold = true;
    auto batcher = start();
    offer(PacketShape{}, 2);
    settle();
    ASSERT_EQ(sink.held, 1U);
    offer(PacketShape{.destination = "peer-b"}, 3);
    shutdown.cancel();
    settle();
    auto joined = batcher.try_join();
    ASSERT_TRUE(joined && *joined && **joined);
    EXPECT_TRUE((**joined)->by_shutdown);
    // The held batch is abandoned undelivered, the ready one dropped by the stop.
    EXPECT_EQ(sink.held, 0U);
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_EQ(hub_drops(), 5U);
    EXPECT_EQ(counters().queued_packets, 0U);
    EXPECT_EQ(counters().selected_packets, 0U);
}

TEST_F(BatcherTest, AQueueAlreadyStoppedEndsTheTaskQuietly) {
    platform::logging::TestSink logs("info");
    ASSERT_TRUE(queue::stop_vpn_outbound_queue(*queue, *hub));
    auto batcher = start();
    settle();
    auto joined = batcher.try_join();
    ASSERT_TRUE(joined && *joined && **joined);
    EXPECT_FALSE((**joined)->by_shutdown);
    EXPECT_EQ(logs.count(queue::kSenderLogTarget, "VPN packet batching stopped"), 0U);
}

TEST_F(BatcherTest, HomeSendFollowsItsAuthorization) {
    struct Case {
        const char* name;
        // What happens while the send is held.
        void (*during)(const auth::HomeAuthorization&, platform::runtime::ManualClock&);
        bool delivered;
        const char* event;
    };
    const Case cases[] = {
        {"renewed past the old deadline",
         [](const auto& a, auto& clock) {
             clock.advance(std::chrono::seconds(50));
             ASSERT_TRUE(auth::renew_home_authorization(a));
             clock.advance(std::chrono::seconds(20));
         },
         true, nullptr},
        {"lapsed unrenewed", [](const auto&, auto& clock) { clock.advance(std::chrono::seconds(61)); }, false,
         kSendFailedText.data()},
        {"cancelled", [](const auto& a, auto&) { auth::cancel_home_authorization(a); }, false,
         kRetiredSessionText.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::logging::TestSink logs("debug");
        const auto drops_before = hub_drops();
        const auto sent_before = hub_sent();
        sink.hold = true;
        const auth::HomeAuthorization authorization = home_authorization();
        rt::CancellationToken stop_this;
        auto batcher = runtime.spawn(run_vpn_batcher(queue, sink.send(), stop_this, hub, QueueClass::General));
        offer(PacketShape{.authorization = queued(authorization)}, 2);
        settle();
        ASSERT_EQ(sink.held, 1U);
        c.during(authorization, *clock);
        settle();
        sink.release.notify_waiters();
        settle();
        EXPECT_EQ(hub_sent() - sent_before, c.delivered ? 2U : 0U);
        EXPECT_EQ(hub_drops() - drops_before, c.delivered ? 0U : 2U);
        if (c.event) {
            EXPECT_EQ(logs.count(queue::kSenderLogTarget, c.event), 1U);
            for (const auto& event : logs.events()) {
                if (event.message == c.event) {
                    EXPECT_EQ(event.field("error"), "Home authorization needs to be renewed");
                }
            }
        }
        sink.hold = false;
        sink.release.notify_waiters();
        settle();
        stop_this.cancel();
        settle();
        ASSERT_TRUE(batcher.try_join().has_value());
        // The stop above ends this queue: the next case needs a fresh one.
        queue = *queue::new_vpn_outbound_queue(1500, clock);
    }
}

TEST_F(BatcherTest, ABatchBoundToAnotherSessionIsRefusedBeforeItIsSent) {
    const auto authorization = auth::create_active_home_authorization(
        clock, auth::HomeLeaseRecord{},
        auth::PeerSessionBinding{.session_expiry = clock->now() + std::chrono::minutes(5), .session_key = {1}});
    struct Case {
        std::uint8_t key;
        std::chrono::minutes expiry;
        bool sent;
    };
    for (const Case c : {Case{1, std::chrono::minutes(5), true}, Case{2, std::chrono::minutes(5), false},
                         Case{1, std::chrono::minutes(6), false}}) {
        sink.sent.clear();
        auto forwarding = std::make_shared<const queue::ForwardingSession>(
            queue::ForwardingSession{.session_id = {c.key}, .deadline = clock->now() + c.expiry});
        auto packet =
            queue::testing::outbound_packet(PacketShape{.authorization = queued(authorization)}, clock->now());
        packet.forwarding = forwarding;
        ASSERT_TRUE(queue::enqueue_vpn_packet(*queue, std::move(packet)));
        auto batch = std::move(**queue::take_vpn_batch(queue, QueueClass::General, hub));
        const auto result = runtime.block_on(send_vpn_batches(std::move(batch), sink.send(), hub));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->delivered, c.sent) << int(c.key);
        EXPECT_EQ(sink.sent.size(), c.sent ? 1U : 0U) << int(c.key);
        EXPECT_EQ(result->totals.batches, 1U);
    }
}

TEST(BatchSendTotals, AdditionsSaturate) {
    constexpr auto top = ~std::uint64_t{0};
    BatchSendTotals totals{top, top - 1, 5, 0};
    totals.add({1, 1, 1, top});
    EXPECT_EQ(totals, (BatchSendTotals{top, top, 6, top}));
    totals.add({1, 1, top, 1});
    EXPECT_EQ(totals, (BatchSendTotals{top, top, top, top}));
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::batching
