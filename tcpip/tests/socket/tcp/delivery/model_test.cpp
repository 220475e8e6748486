// The rate model on a group set up by hand: the initial window, the target
// formula, the full-bandwidth test while filling, the minimum-RTT probe
// with its hold, and the restart of an idle model.
#include "tcpip/socket/tcp/delivery/model.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

using namespace std::chrono_literals;
using stack_time::instant_at;

constexpr std::uint64_t kCap = 4'000'000;

DeliveryGroup group_at(StackInstant now) {
    DeliveryGroup g;
    g.cap = kCap;
    g.delivered_instant = g.first_sent_instant = g.last_active = g.aggregation_epoch_start = now;
    g.next_probe = now + kProbeInterval;
    g.identity = 1;
    g.demand_count = 1;
    return g;
}

PeerSnapshot peer(std::uint64_t retained, std::uint64_t mss = 1460) {
    return PeerSnapshot{retained, kCap, 200ms, std::nullopt, mss};
}

TEST(DeliveryModel, TheInitialWindowFollowsTheMssWithinTheCap) {
    struct Row {
        std::uint64_t mss, cap, window;
    };
    for (const Row& row : {Row{1460, kCap, 14'600}, Row{536, kCap, 5'360}, Row{9000, kCap, 18'000},
                           Row{1460, 10'000, 10'000}, Row{9000, 16'000, 16'000}}) {
        EXPECT_EQ(initial_window_for(row.mss, row.cap), row.window) << row.mss << " " << row.cap;
    }
    // The first pass takes it as the startup window too.
    DeliveryGroup g = group_at(instant_at(0));
    const GroupSnapshot snapshot = update_group_model(g, instant_at(1), peer(0, 536));
    EXPECT_EQ(g.initial_window, 5'360u);
    EXPECT_EQ(g.startup_window, 5'360u);
    EXPECT_EQ(snapshot.counters.target_bytes, 5'360u);
    EXPECT_EQ(snapshot.phase, ModelPhase::Steady);
}

TEST(DeliveryModel, TheTargetFollowsTheFormula) {
    struct Row {
        const char* name;
        std::uint64_t bytes_per_second;
        std::optional<std::uint64_t> min_rtt;
        bool filling;
        std::uint64_t aggregation;
        std::uint64_t cap;
        std::uint64_t target;
    };
    const Row rows[] = {
        // BDP 50,000 + 49,152.
        {"after_filling", 1'000'000, 50'000, false, 0, kCap, 99'152},
        {"capped", 1'000'000, 50'000, false, 0, 90'000, 90'000},
        // A small BDP is raised to 98,304.
        {"floor", 100'000, 10'000, false, 0, kCap, 98'304},
        // Aggregation allowance: at most 30 ms at the bandwidth and the BDP.
        {"aggregation", 1'000'000, 50'000, false, 20'000, kCap, 119'152},
        {"aggregation_bounded", 1'000'000, 50'000, false, 45'000, kCap, 129'152},
        // While filling: gain 2, lowered to the startup window.
        {"filling_startup", 1'000'000, 50'000, true, 0, kCap, 30'000},
        // Without estimates: the startup window while filling.
        {"no_estimate", 0, std::nullopt, true, 0, kCap, 30'000},
        {"no_estimate_capped", 0, std::nullopt, true, 0, 20'000, 20'000},
    };
    for (const Row& row : rows) {
        DeliveryGroup g = group_at(instant_at(0));
        g.cap = row.cap;
        g.initial_window = 14'600;
        g.startup_window = 30'000;
        g.counters.bytes_per_second = row.bytes_per_second;
        g.counters.propagation_rtt_micros = row.min_rtt;
        g.filling = row.filling;
        g.aggregation_slots[1] = row.aggregation;
        recompute_target(g);
        EXPECT_EQ(g.counters.target_bytes, row.target) << row.name;
    }
}

// Feeds one round trip's record whose sample is `rate` bytes per second.
void round_trip_at(DeliveryGroup& g, std::uint64_t rate, StackInstant& now) {
    now += 100ms;
    DeliveryRecord record;
    record.group_identity = g.identity;
    record.sent_at = record.first_sent_at_send = record.delivered_instant_at_send = now - 100ms;
    record.delivered_at_send = g.counters.delivered_bytes;
    record.demand_epoch_at_send = g.demand_epoch;
    g.counters.delivered_bytes += rate / 10;
    ASSERT_TRUE(take_rate_sample(g, record, now));
}

TEST(DeliveryModel, FillingEndsAfterThreeRoundTripsBelow125PercentAndContinuesAt25) {
    StackInstant now = instant_at(0);
    DeliveryGroup g = group_at(now);
    // Each round trip's check looks at the growth of the one before.
    std::uint64_t rate = 1'024'000;
    for (int i = 0; i < 6; ++i) {
        round_trip_at(g, rate, now);
        rate = rate * 5 / 4;  // exactly 25 % more each round trip
        EXPECT_TRUE(g.filling) << i;
        EXPECT_EQ(g.rounds_without_growth, 0) << i;
    }
    EXPECT_EQ(g.counters.bytes_per_second, 3'125'000u);
    EXPECT_EQ(g.counters.propagation_rtt_micros, 100'000u);
    // 24 % more, then nothing more.
    const std::uint64_t top = g.counters.bytes_per_second * 124 / 100;
    for (int i = 0; i < 3; ++i) {
        round_trip_at(g, top, now);
    }
    EXPECT_EQ(g.rounds_without_growth, 2);
    EXPECT_TRUE(g.filling);
    round_trip_at(g, top, now);
    EXPECT_EQ(g.rounds_without_growth, 3);
    EXPECT_FALSE(g.filling);
    EXPECT_EQ(g.round_trips, 10u);
}

TEST(DeliveryModel, AnAppLimitedSampleBelowTheEstimateIsDiscarded) {
    StackInstant now = instant_at(0);
    DeliveryGroup g = group_at(now);
    round_trip_at(g, 2'000'000, now);
    g.demand_count = 0;
    round_trip_at(g, 500'000, now);
    EXPECT_EQ(g.bandwidth_slots[g.slot], 0u);
    EXPECT_EQ(g.counters.bytes_per_second, 2'000'000u);
    round_trip_at(g, 3'000'000, now);
    EXPECT_EQ(g.counters.bytes_per_second, 3'000'000u);
}

TEST(DeliveryModel, ARecordOutOfOrderWithTheClockIsRefused) {
    const StackInstant now = instant_at(1'000'000);
    const auto record_at = [&](StackDuration sent, StackDuration first_sent, StackDuration delivered) {
        DeliveryRecord record;
        record.group_identity = 1;
        record.sent_at = now + sent;
        record.first_sent_at_send = now + first_sent;
        record.delivered_instant_at_send = now + delivered;
        return record;
    };
    struct Row {
        const char* name;
        DeliveryRecord record;
        std::uint64_t delivered_bytes;
        std::expected<void, TcpDeliveryError> result;
    };
    const Row rows[] = {
        {"sent_after_now", record_at(1us, -1ms, -1ms), 0, std::unexpected(TcpDeliveryError::Sequence)},
        {"sent_before_first_sent", record_at(-2ms, -1ms, -2ms), 0, std::unexpected(TcpDeliveryError::Sequence)},
        {"delivered_after_now", record_at(-1ms, -1ms, 1us), 0, std::unexpected(TcpDeliveryError::Sequence)},
        {"delivered_count_behind", record_at(-1ms, -1ms, -1ms), 0, std::unexpected(TcpDeliveryError::Accounting)},
        {"in_order", record_at(-1ms, -1ms, -1ms), 2'000, {}},
    };
    for (const Row& row : rows) {
        DeliveryGroup g = group_at(now - 1s);
        DeliveryRecord record = row.record;
        record.delivered_at_send = 1'000;
        g.counters.delivered_bytes = row.delivered_bytes;
        EXPECT_EQ(take_rate_sample(g, record, now), row.result) << row.name;
        // A record of another group is ignored.
        record.group_identity = 2;
        EXPECT_TRUE(take_rate_sample(g, record, now)) << row.name;
    }
}

// A steady group with estimates (BDP 100,000) whose next probe is due.
DeliveryGroup probe_ready(StackInstant& now) {
    DeliveryGroup g = group_at(now);
    g.counters.bytes_per_second = 2'000'000;
    g.counters.propagation_rtt_micros = 50'000;
    g.latest_rtt_micros = 60'000;
    g.filling = false;
    update_group_model(g, now, peer(200'000));
    EXPECT_EQ(g.counters.target_bytes, 149'152u);
    now += kProbeInterval;
    g.last_active = now;
    return g;
}

TEST(DeliveryModel, AProbeThatMissesItsDeadlineSetsTheHold) {
    StackInstant now = instant_at(0);
    DeliveryGroup g = probe_ready(now);
    GroupSnapshot snapshot = update_group_model(g, now, peer(200'000));
    EXPECT_EQ(snapshot.phase, ModelPhase::Draining);
    EXPECT_EQ(g.probe_window, 50'000u);
    // max(4 * latest RTT, 2 * largest RTO) = 400 ms.
    EXPECT_EQ(snapshot.probe_deadline, now + 400ms);
    EXPECT_EQ(snapshot.counters.target_bytes, 50'000u);
    EXPECT_EQ(g.probe_count, 1u);

    // The retained bytes never fall to the window.
    now += 399ms;
    EXPECT_EQ(update_group_model(g, now, peer(200'000)).phase, ModelPhase::Draining);
    now += 1ms;
    snapshot = update_group_model(g, now, peer(200'000));
    EXPECT_EQ(snapshot.phase, ModelPhase::Steady);
    EXPECT_TRUE(g.hold);
    EXPECT_EQ(g.next_probe, now + kProbeInterval);
    EXPECT_EQ(snapshot.counters.target_bytes, 149'152u);

    // While the hold lasts the target may fall but not rise.
    g.counters.bytes_per_second = 4'000'000;
    recompute_target(g);
    EXPECT_EQ(g.counters.target_bytes, 149'152u);
    g.counters.bytes_per_second = 1'000'000;
    recompute_target(g);
    EXPECT_EQ(g.counters.target_bytes, 99'152u);
    // A probe-eligible sample in steady phase ends it.
    note_probe_eligible_sample(g, now);
    g.counters.bytes_per_second = 4'000'000;
    recompute_target(g);
    EXPECT_EQ(g.counters.target_bytes, 249'152u);
}

TEST(DeliveryModel, AProbeThatDrainsAndHoldsTakesItsMinimumRtt) {
    StackInstant now = instant_at(0);
    DeliveryGroup g = probe_ready(now);
    // A deadline of the peer earlier than the probe's own wins.
    PeerSnapshot early = peer(200'000);
    early.deadline = now + 300ms;
    EXPECT_EQ(update_group_model(g, now, early).probe_deadline, now + 300ms);
    now += 10ms;
    EXPECT_EQ(update_group_model(g, now, peer(40'000)).phase, ModelPhase::Probing);
    const StackInstant probing_since = now;

    // A record sent in the probe, with the window covering the retained
    // bytes, measures the probe's minimum.
    DeliveryRecord record;
    record.group_identity = g.identity;
    record.probe_marker = g.probe_marker;
    record.probe_eligible = true;
    record.sent_at = record.first_sent_at_send = record.delivered_instant_at_send = now;
    record.delivered_at_send = g.counters.delivered_bytes;
    record.demand_epoch_at_send = g.demand_epoch;
    now += 45ms;
    g.counters.delivered_bytes += 40'000;
    ASSERT_TRUE(take_rate_sample(g, record, now));
    EXPECT_EQ(g.probe_min_rtt_micros, 45'000u);

    // 200 ms and a round trip later the probe ends well.
    now = probing_since + 199ms;
    EXPECT_EQ(update_group_model(g, now, peer(40'000)).phase, ModelPhase::Probing);
    now = probing_since + 200ms;
    const GroupSnapshot snapshot = update_group_model(g, now, peer(40'000));
    EXPECT_EQ(snapshot.phase, ModelPhase::Steady);
    EXPECT_FALSE(g.hold);
    EXPECT_EQ(snapshot.counters.propagation_rtt_micros, 45'000u);
    EXPECT_EQ(g.next_probe, now + kProbeInterval);
}

TEST(DeliveryModel, AGroupWithDemandRestartsAfterTenIdleSeconds) {
    StackInstant now = instant_at(0);
    DeliveryGroup g = group_at(now);
    g.counters.bytes_per_second = 2'000'000;
    g.counters.propagation_rtt_micros = 50'000;
    g.bandwidth_slots = {2'000'000, 0, 0};
    g.filling = false;
    g.hold = true;
    g.next_probe = now + 60s;
    update_group_model(g, now, peer(0));

    // No demand: nothing restarts, however long it is idle.
    g.demand_count = 0;
    update_group_model(g, now + 30s, peer(0));
    EXPECT_EQ(g.counters.bytes_per_second, 2'000'000u);

    g.demand_count = 1;
    update_group_model(g, now + 10s - 1us, peer(0));
    EXPECT_EQ(g.counters.bytes_per_second, 2'000'000u);
    const std::uint64_t epoch = g.demand_epoch;
    now += 40s;
    const GroupSnapshot snapshot = update_group_model(g, now, peer(0));
    EXPECT_EQ(snapshot.counters.bytes_per_second, 0u);
    EXPECT_EQ(snapshot.counters.propagation_rtt_micros, std::nullopt);
    EXPECT_TRUE(g.filling);
    EXPECT_FALSE(g.hold);
    EXPECT_EQ(g.demand_epoch, epoch + 1);
    EXPECT_EQ(g.last_active, now);
    EXPECT_EQ(g.next_probe, now + kProbeInterval);
    EXPECT_EQ(snapshot.counters.target_bytes, 14'600u);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp::delivery
