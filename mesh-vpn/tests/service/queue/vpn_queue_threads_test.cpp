// Two producers and two takers on one outbound queue, on the system clock:
// every offered packet ends up delivered, dropped (shed, CoDel, released
// undelivered, cancelled by the stop) or still queued, and the status hub
// counts exactly the dropped ones.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "support/outbound_queue.hpp"

namespace korvane::mesh_vpn::service::queue {
namespace {

TEST(VpnQueueThreads, CountersAddUpAcrossProducersAndTakers) {
    constexpr int kPerProducer = 20'000;
    auto hub = telemetry::new_status_hub();
    auto queue = *new_vpn_outbound_queue(1500);
    const auto clock = platform::runtime::system_clock();

    std::atomic<bool> producing{true};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> released_undelivered{0};

    const auto produce = [&](int producer) {
        for (int i = 0; i < kPerProducer; ++i) {
            testing::PacketShape shape;
            shape.destination = "peer-" + std::to_string((i + producer) % 5);
            shape.flow = static_cast<std::uint16_t>(producer * 100 + i % 37);
            shape.bytes = 28 + static_cast<std::size_t>(i % 1400);
            shape.queue_class = i % 7 == 0 ? QueueClass::Dns : QueueClass::General;
            shape.ecn = static_cast<std::uint8_t>(i % 3 == 0 ? 2 : 0);
            auto discarded = enqueue_vpn_packet(*queue, testing::outbound_packet(shape, clock->now()));
            ASSERT_TRUE(discarded.has_value());
            for (std::uint64_t d = 0; d < *discarded; ++d)
                telemetry::count_dropped_packet(*hub);
        }
    };
    // Each taker keeps up to three batches in flight and releases every
    // fifth one undelivered.
    const auto take = [&](int taker) {
        std::deque<SelectedBatch> in_flight;
        std::uint64_t released = 0;
        const auto release_oldest = [&] {
            SelectedBatch& oldest = in_flight.front();
            if (++released % 5 != 0) {
                oldest.set_delivered(true);
                delivered += oldest.packet_count();
            } else {
                released_undelivered += oldest.packet_count();
            }
            in_flight.pop_front();
        };
        std::uint64_t round = 0;
        while (true) {
            const bool still_producing = producing.load();
            const auto queue_class =
                (round++ + static_cast<std::uint64_t>(taker)) % 2 == 0 ? QueueClass::General : QueueClass::Dns;
            auto batch = take_vpn_batch(queue, queue_class, hub);
            ASSERT_TRUE(batch.has_value());
            if (batch->has_value()) in_flight.push_back(std::move(**batch));
            if (in_flight.size() > 3 || (!batch->has_value() && !in_flight.empty())) release_oldest();
            if (!still_producing && !batch->has_value() && in_flight.empty() &&
                vpn_queue_snapshot(*queue)->queued_packets == 0)
                break;
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(produce, 0);
    threads.emplace_back(produce, 1);
    threads.emplace_back(take, 0);
    threads.emplace_back(take, 1);
    threads[0].join();
    threads[1].join();
    producing = false;
    threads[2].join();
    threads[3].join();
    ASSERT_TRUE(stop_vpn_outbound_queue(*queue, *hub).has_value());

    const auto counters = *vpn_queue_snapshot(*queue);
    const std::uint64_t offered = 2 * kPerProducer;
    EXPECT_EQ(counters.queued_packets, 0U);
    EXPECT_EQ(counters.selected_packets, 0U);
    EXPECT_EQ(counters.selected_bytes, 0U);
    EXPECT_EQ(counters.selected_drops, released_undelivered.load());
    const std::uint64_t dropped =
        counters.overlimit_drops + counters.codel_drops + counters.selected_drops + counters.cancelled_packets;
    EXPECT_EQ(offered, delivered.load() + dropped);
    EXPECT_EQ(telemetry::read_status_snapshot(*hub).packets_dropped, dropped);
    EXPECT_LE(counters.peak_bytes, 512U * 1500);
    EXPECT_LE(counters.peak_packets, 512U);
    EXPECT_GT(counters.batches, 0U);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::queue
