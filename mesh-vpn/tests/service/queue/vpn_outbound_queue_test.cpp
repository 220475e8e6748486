// The outbound flow queue on a manual clock: offers and shedding, batch
// selection by deficit round robin per destination, retirement with
// unparking, stop and teardown, and the poisoned lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/outbound_queue.hpp"

namespace korvane::mesh_vpn::service::queue {
namespace {

using std::chrono::milliseconds;
using testing::PacketShape;
using testing::QueueFixture;

std::vector<std::uint16_t> flows_of(const SelectedBatch& batch) {
    std::vector<std::uint16_t> flows;
    for (const auto& payload : batch.payloads())
        flows.push_back(testing::flow_of(payload));
    return flows;
}

TEST(VpnOutboundQueueCreation, RefusesMtuZero) {
    auto made = new_vpn_outbound_queue(0);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(errors::to_string(made.error()), "configuration error: VPN queue MTU byte bound is invalid");
}

class VpnOutboundQueueOffer : public QueueFixture {};

TEST_F(VpnOutboundQueueOffer, FirstPacketOfAClassWakesItOnce) {
    EXPECT_EQ(offer({.flow = 1}), 0U);
    EXPECT_EQ(offer({.flow = 1}), 0U);
    EXPECT_EQ(offer({.flow = 2}), 0U);
    EXPECT_EQ(counters().notifications, 1U);
    EXPECT_EQ(offer({.flow = 3, .queue_class = QueueClass::Dns}), 0U);
    const auto after = counters();
    EXPECT_EQ(after.notifications, 2U);
    EXPECT_EQ(after.queued_packets, 4U);
    EXPECT_EQ(after.queued_bytes, 160U);
    EXPECT_EQ(after.active_buckets, 3U);
    EXPECT_EQ(after.peak_active_buckets, 3U);
}

TEST_F(VpnOutboundQueueOffer, LongerThanMtuOrStoppedIsDiscarded) {
    EXPECT_EQ(offer({.bytes = 1501}), 1U);
    EXPECT_EQ(counters().overlimit_drops, 1U);
    EXPECT_EQ(offer({.bytes = 1500}), 0U);

    ASSERT_TRUE(stop_vpn_outbound_queue(*queue, *hub).has_value());
    EXPECT_EQ(offer({.bytes = 40}), 1U);
    EXPECT_EQ(offer({.bytes = 1501}), 1U);
    const auto after = counters();
    EXPECT_EQ(after.overlimit_drops, 1U);
    EXPECT_EQ(after.cancelled_packets, 3U);  // the one queued, then two offers
    EXPECT_EQ(after.queued_packets, 0U);
}

// Whatever the device's MTU, the queue keeps only what one batch message can
// carry, so a selected batch always encodes.
TEST(VpnOutboundQueueJumbo, RefusesPacketsLongerThanTheBatchMessageTakes) {
    auto clock = platform::runtime::ManualClock::create();
    auto queue = new_vpn_outbound_queue(9000, clock);
    ASSERT_TRUE(queue.has_value());
    auto refused = enqueue_vpn_packet(**queue, testing::outbound_packet({.bytes = 1501}, clock->now()));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, 1U);
    auto kept = enqueue_vpn_packet(**queue, testing::outbound_packet({.bytes = 1500}, clock->now()));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, 0U);
}

// All 512 slots full: flow 1 holds 10 packets of 1,000 bytes, flow 2 20
// packets of `fat_bytes`, 482 flows one packet of 40 bytes each.
struct ShedCase {
    const char* name;
    std::size_t fat_bytes;
    std::uint16_t offered_flow;
    std::uint64_t discarded;
    std::uint64_t flow_1_after;
    std::uint64_t flow_2_after;
};

TEST_F(VpnOutboundQueueOffer, FullQueueShedsTheFattestFlowOrItsOwn) {
    const ShedCase cases[] = {
        // Flow 2 holds at least flow 1's bytes + the packet: half of it goes.
        {"fattest", 600, 1, 10, 11, 10},
        // Nobody holds that much: half of flow 1 (rounded with the new
        // packet) goes before the packet joins it.
        {"own", 500, 1, 5, 6, 20},
        // A new flow while the fattest holds at least the packet's bytes.
        {"new flow", 600, 5000, 10, 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        offer({.flow = 1, .bytes = 1000}, 10);
        offer({.flow = 2, .bytes = c.fat_bytes}, 20);
        for (std::uint16_t flow = 100; flow < 582; ++flow)
            offer({.flow = flow});
        ASSERT_EQ(counters().queued_packets, 512U);

        EXPECT_EQ(offer({.flow = c.offered_flow, .bytes = 40}), c.discarded);
        const auto after = counters();
        EXPECT_EQ(after.overlimit_drops, c.discarded);
        EXPECT_EQ(after.queued_packets, 512U - c.discarded + 1);

        // The survivors of flows 1 and 2, by selecting everything.
        std::size_t flow_1 = 0;
        std::size_t flow_2 = 0;
        while (auto batch = take()) {
            for (const auto flow : flows_of(*batch)) {
                flow_1 += flow == 1;
                flow_2 += flow == 2;
            }
            batch->set_delivered(true);
        }
        EXPECT_EQ(flow_1, c.flow_1_after);
        EXPECT_EQ(flow_2, c.flow_2_after);
    }
}

TEST_F(VpnOutboundQueueOffer, NewFlowOnAFullQueueOfThinFlowsIsDiscardedAlone) {
    for (std::uint16_t flow = 0; flow < 256; ++flow)
        offer({.flow = flow, .bytes = 28}, 2);
    EXPECT_EQ(offer({.flow = 9999, .bytes = 60}), 1U);
    const auto after = counters();
    EXPECT_EQ(after.queued_packets, 512U);
    EXPECT_EQ(after.overlimit_drops, 1U);
}

TEST_F(VpnOutboundQueueOffer, SheddingOneFlowTakesAtMost64) {
    offer({.flow = 7}, 512);
    EXPECT_EQ(offer({.flow = 7}), 64U);
    EXPECT_EQ(counters().queued_packets, 512U - 64 + 1);
}

// Every packet the queue discards, refused on offer, shed from a queued flow
// or discarded by the stop, hands its buffer, bytes intact, to the sink.
TEST_F(VpnOutboundQueueOffer, DiscardedPacketsGiveTheirBuffersToTheSink) {
    std::vector<Bytes> returned;
    set_vpn_queue_discard_sink(*queue, [&returned](Bytes payload) { returned.push_back(std::move(payload)); });
    std::uint64_t discarded = offer({.bytes = 1501});
    ASSERT_EQ(returned.size(), 1U);
    EXPECT_EQ(returned[0], testing::udp_packet(1000, 1501, 0));
    discarded += offer({.flow = 7, .bytes = 100}, 512);
    discarded += offer({.flow = 7, .bytes = 100});
    EXPECT_EQ(returned.size(), 1U + 64);
    const std::size_t queued = counters().queued_packets;
    ASSERT_TRUE(stop_vpn_outbound_queue(*queue, *hub).has_value());
    discarded += offer({.bytes = 40});
    EXPECT_EQ(returned.size(), discarded + queued);
    EXPECT_EQ(returned.size(), 1U + 64 + (512 - 64 + 1) + 1);
    for (std::size_t i = 1; i + 1 < returned.size(); ++i)
        EXPECT_EQ(returned[i], testing::udp_packet(7, 100, 0));
    EXPECT_EQ(returned.back(), testing::udp_packet(1000, 40, 0));
}

TEST(VpnOutboundQueueBytes, QueuedAndSelectedBytesStayWithinTheBound) {
    // MTU 100: 512 slots of 100 bytes are the whole byte bound.
    auto clock = platform::runtime::ManualClock::create();
    auto hub = telemetry::new_status_hub(clock);
    auto queue = *new_vpn_outbound_queue(100, clock);
    for (std::uint16_t flow = 0; flow < 40; ++flow)
        for (int i = 0; i < 13; ++i)
            ASSERT_TRUE(
                enqueue_vpn_packet(*queue, testing::outbound_packet({.flow = flow, .bytes = 100}, clock->now())));
    std::vector<SelectedBatch> in_flight;
    while (auto taken = *take_vpn_batch(queue, QueueClass::General, hub))
        in_flight.push_back(std::move(*taken));
    for (std::uint16_t flow = 40; flow < 80; ++flow)
        ASSERT_TRUE(enqueue_vpn_packet(*queue, testing::outbound_packet({.flow = flow, .bytes = 100}, clock->now())));
    const auto after = *vpn_queue_snapshot(*queue);
    EXPECT_GT(after.selected_bytes, 0U);
    EXPECT_LE(after.queued_bytes + after.selected_bytes, 512U * 100);
    EXPECT_LE(after.peak_bytes, 512U * 100);
    EXPECT_EQ(after.peak_packets, 512U);
}

class VpnOutboundQueueSelection : public QueueFixture {};

TEST_F(VpnOutboundQueueSelection, OneBatchInFlightPerDestination) {
    offer({}, 40);
    auto first = take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->packet_count(), 32U);
    EXPECT_EQ(first->total_bytes(), 32U * 40);

    // The destination is busy: its bucket is parked and nothing is taken.
    EXPECT_FALSE(take().has_value());
    const auto notifications = counters().notifications;

    // Released unsent: its packets are dropped, its slots free, and the
    // parked bucket comes back with a wake-up.
    first.reset();
    const auto after = counters();
    EXPECT_EQ(after.selected_drops, 32U);
    EXPECT_EQ(after.selected_packets, 0U);
    EXPECT_EQ(after.notifications, notifications + 1);
    EXPECT_EQ(after.selected_residence.count, 1U);
    EXPECT_EQ(hub_drops(), 32U);

    auto rest = take();
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->packet_count(), 8U);
    rest->set_delivered(true);
    rest.reset();
    EXPECT_EQ(counters().selected_drops, 32U);
    EXPECT_EQ(hub_drops(), 32U);
    EXPECT_EQ(counters().offer_to_completion.count, 2U);
}

TEST_F(VpnOutboundQueueSelection, ClassWindowKeepsAPacketForEveryDestinationThatCouldStart) {
    // 15 destinations with 40 packets in flight: 14 with 2, one with 12.
    std::vector<SelectedBatch> in_flight;
    for (int d = 0; d < 15; ++d) {
        offer({.destination = "peer-" + std::to_string(d)}, d == 14 ? 12 : 2);
        auto batch = take();
        ASSERT_TRUE(batch.has_value());
        in_flight.push_back(std::move(*batch));
    }
    ASSERT_EQ(counters().selected_packets, 40U);

    offer({.destination = "peer-15"}, 20);
    auto limited = take();
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->packet_count(), 8U);  // 48 - 40
    in_flight.push_back(std::move(*limited));

    // 16 destinations busy: nothing, even for a new one.
    offer({.destination = "peer-16"}, 1);
    EXPECT_FALSE(take().has_value());
    // The other class has its own window.
    offer({.destination = "peer-16", .queue_class = QueueClass::Dns}, 1);
    EXPECT_EQ(take_delivered(QueueClass::Dns), 1U);

    in_flight.clear();
    EXPECT_EQ(counters().selected_packets, 0U);
}

TEST_F(VpnOutboundQueueSelection, DeficitOfOneMtuThenTheNextDestinationEndsTheBatch) {
    offer({.destination = "x", .flow = 1, .bytes = 100}, 20);
    offer({.destination = "y", .flow = 2, .bytes = 100}, 5);
    auto x = take();
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->packet_count(), 15U);  // 1,500 bytes of deficit
    EXPECT_EQ(std::string(x->destination()->begin(), x->destination()->end()), "x");
    auto y = take();
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(flows_of(*y), std::vector<std::uint16_t>(5, 2));
}

TEST_F(VpnOutboundQueueSelection, ParkedBucketsReturnInTheirOrderAfterRetirement) {
    offer({.destination = "d", .flow = 1}, 1);
    auto in_flight = take();
    ASSERT_TRUE(in_flight.has_value());

    // Two more flows of the busy destination are parked; another
    // destination's flow queues behind them and is served meanwhile.
    offer({.destination = "d", .flow = 2}, 2);
    offer({.destination = "d", .flow = 3}, 2);
    const auto notifications = counters().notifications;
    offer({.destination = "e", .flow = 4}, 1);
    EXPECT_EQ(counters().notifications, notifications + 1);  // the first eligible bucket
    auto e = take();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(flows_of(*e), std::vector<std::uint16_t>{4});

    in_flight->set_delivered(true);
    in_flight.reset();
    auto d = take();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(flows_of(*d), (std::vector<std::uint16_t>{2, 2, 3, 3}));
}

TEST_F(VpnOutboundQueueSelection, AuthorizationsAreNotMixedInOneBatch) {
    struct View final : admission::HomeAuthorizationView {
        std::expected<void, errors::ServiceError> check_current() const override { return {}; }
        const void* identity() const noexcept override { return this; }
        std::uint8_t dns_mode() const override { return 0; }
        std::uint64_t policy_generation() const override { return 1; }
        std::array<std::uint8_t, 16> home_session_id() const override { return {}; }
    };
    const QueueAuthorization first{std::make_shared<View>(), {1}};
    const QueueAuthorization second{std::make_shared<View>(), {2}};
    offer({.flow = 1, .authorization = first}, 2);
    offer({.flow = 1, .authorization = second}, 2);
    offer({.flow = 1}, 2);
    std::vector<std::size_t> sizes;
    std::vector<SelectedBatch> in_flight;
    for (int i = 0; i < 3; ++i) {
        auto batch = take();
        ASSERT_TRUE(batch.has_value());
        sizes.push_back(batch->packet_count());
        EXPECT_EQ(batch->authorization().has_value(), i < 2);
        in_flight.push_back(std::move(*batch));
        // One destination: the next batch only after this one retires.
        in_flight.clear();
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2}));
}

TEST_F(VpnOutboundQueueSelection, ResidenceOfOfferSelectionAndRetirement) {
    offer({}, 3);
    clock->advance(milliseconds(1));
    auto batch = take();
    ASSERT_TRUE(batch.has_value());
    clock->advance(std::chrono::nanoseconds(1));
    batch.reset();
    const auto after = counters();
    EXPECT_EQ(after.queue_residence.count, 3U);
    EXPECT_EQ(after.queue_residence.nanoseconds, 3'000'000U);
    EXPECT_EQ(after.queue_residence.logarithmic_nanoseconds[20], 3U);
    EXPECT_EQ(after.selected_residence.logarithmic_nanoseconds[1], 1U);
    EXPECT_EQ(after.offer_to_completion.max_nanoseconds, 1'000'001U);
    EXPECT_EQ(after.batches, 1U);
    EXPECT_EQ(after.peak_selected_packets, 3U);
}

class VpnOutboundQueueStop : public QueueFixture {};

TEST_F(VpnOutboundQueueStop, DiscardsQueuedPacketsAndWakesBothClasses) {
    // One batch in flight keeps its destination busy across the stop, and
    // its next packets wait parked.
    offer({}, 1);
    auto in_flight = take();
    ASSERT_TRUE(in_flight.has_value());
    offer({}, 3);

    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    platform::runtime::CancellationToken shutdown;
    auto general = runtime.spawn(wait_vpn_batch(queue, QueueClass::General, shutdown, hub));
    auto dns = runtime.spawn(wait_vpn_batch(queue, QueueClass::Dns, shutdown, hub));
    runtime.run_until_idle();
    EXPECT_FALSE(general.is_finished());
    EXPECT_FALSE(dns.is_finished());

    ASSERT_TRUE(stop_vpn_outbound_queue(*queue, *hub).has_value());
    runtime.run_until_idle();
    for (auto* waiter : {&general, &dns}) {
        auto result = waiter->try_join();
        ASSERT_TRUE(result.has_value() && result->has_value() && (*result)->has_value());
        EXPECT_FALSE((*result)->value().has_value());
    }
    auto after = counters();
    EXPECT_EQ(after.queued_packets, 0U);
    EXPECT_EQ(after.active_buckets, 0U);
    EXPECT_EQ(after.cancelled_packets, 3U);
    EXPECT_EQ(hub_drops(), 3U);

    EXPECT_EQ(offer({}), 1U);
    EXPECT_EQ(counters().cancelled_packets, 4U);
    EXPECT_EQ(counters().overlimit_drops, 0U);
    EXPECT_FALSE(take().has_value());
    // The batch selected before the stop still retires, without a wake-up.
    const auto notifications = counters().notifications;
    in_flight->set_delivered(true);
    in_flight.reset();
    after = counters();
    EXPECT_EQ(after.selected_packets, 0U);
    EXPECT_EQ(after.notifications, notifications);
    EXPECT_EQ(hub_drops(), 3U);
}

TEST_F(VpnOutboundQueueStop, StopCountsExactlyTheQueuedPackets) {
    offer({.flow = 1}, 3);
    offer({.flow = 2, .queue_class = QueueClass::Dns}, 4);
    ASSERT_TRUE(stop_vpn_outbound_queue(*queue, *hub).has_value());
    EXPECT_EQ(counters().cancelled_packets, 7U);
    EXPECT_EQ(hub_drops(), 7U);
}

TEST_F(VpnOutboundQueueStop, WaitReturnsABatchOrStopsOnShutdown) {
    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    platform::runtime::CancellationToken shutdown;
    auto waiting = runtime.spawn(wait_vpn_batch(queue, QueueClass::Dns, shutdown, hub));
    runtime.run_until_idle();
    offer({.flow = 1}, 2);  // another class: no wake-up for Dns
    runtime.run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    offer({.flow = 2, .queue_class = QueueClass::Dns}, 2);
    runtime.run_until_idle();
    auto woken = waiting.try_join();
    ASSERT_TRUE(woken.has_value() && woken->has_value() && (*woken)->has_value());
    EXPECT_EQ((*woken)->value()->packet_count(), 2U);
    woken.reset();

    auto stopping = runtime.spawn(wait_vpn_batch(queue, QueueClass::Dns, shutdown, hub));
    runtime.run_until_idle();
    shutdown.cancel();
    runtime.run_until_idle();
    auto stopped = stopping.try_join();
    ASSERT_TRUE(stopped.has_value() && stopped->has_value() && (*stopped)->has_value());
    EXPECT_FALSE((*stopped)->value().has_value());
    EXPECT_EQ(counters().cancelled_packets, 2U);  // General's two
}

TEST(VpnOutboundQueueTeardown, LastReferenceLogsTheFinalCounters) {
    platform::logging::TestSink sink("mesh_vpn::service::sender::queue=info");
    auto clock = platform::runtime::ManualClock::create();
    {
        auto queue = *new_vpn_outbound_queue(1500, clock);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(enqueue_vpn_packet(*queue, testing::outbound_packet({}, clock->now())));
    }
    const auto events = sink.events();
    ASSERT_EQ(sink.count(kQueueLogTarget, "VPN outbound queue stopped"), 1U);
    const auto text = events.back().field("queue");
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("QueueSnapshot { queued_packets: 0, queued_bytes: 0,")) << *text;
    EXPECT_NE(text->find("cancelled_packets: 3,"), std::string::npos) << *text;
    EXPECT_NE(text->find("offer_to_completion: ResidenceSnapshot { count: 0,"), std::string::npos) << *text;
}

TEST(VpnOutboundQueueTeardown, BatchingSummaryCarriesTheTotals) {
    platform::logging::TestSink sink("mesh_vpn::service::sender=info");
    log_vpn_batching_stopped(2, 40, 1600, 2000);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].message, "VPN packet batching stopped");
    EXPECT_EQ(events[0].field("encoded_bytes"), "2000");
    EXPECT_EQ(events[0].field("packets"), "40");
}

class VpnOutboundQueuePoison : public QueueFixture {};

TEST_F(VpnOutboundQueuePoison, AHolderLeavingByExceptionPoisonsEveryOperation) {
    offer({}, 2);
    auto in_flight = take();
    ASSERT_TRUE(in_flight.has_value());
    offer({.destination = "other"}, 1);
    try {
        auto guard = lock_vpn_outbound_queue(*queue);
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }

    const std::string poisoned = "service state error: VPN outbound queue state is poisoned";
    auto offered = enqueue_vpn_packet(*queue, testing::outbound_packet({}, clock->now()));
    ASSERT_FALSE(offered.has_value());
    EXPECT_EQ(errors::to_string(offered.error()), poisoned);
    auto taken = take_vpn_batch(queue, QueueClass::General, hub);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(errors::to_string(taken.error()), poisoned);
    auto stopped = stop_vpn_outbound_queue(*queue, *hub);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(errors::to_string(stopped.error()), poisoned);

    platform::runtime::Runtime runtime{platform::runtime::Runtime::current_thread()};
    auto waited = runtime.block_on(wait_vpn_batch(queue, QueueClass::General, {}, hub));
    ASSERT_TRUE(waited.has_value());
    ASSERT_FALSE(waited->has_value());
    EXPECT_EQ(errors::to_string(waited->error()), poisoned);

    // The batch still counts its packets as dropped when released.
    platform::logging::TestSink sink("mesh_vpn::service::sender::queue=trace");
    in_flight.reset();
    EXPECT_EQ(sink.count(kQueueLogTarget, "VPN selected batch retirement failed"), 1U);
    EXPECT_EQ(hub_drops(), 2U);
    // And the teardown says nothing.
    queue.reset();
    EXPECT_EQ(sink.events().size(), 1U);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::queue
