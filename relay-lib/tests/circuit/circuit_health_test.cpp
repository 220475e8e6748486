#include "relay/circuit/circuit_health.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::circuit {
namespace {

using namespace std::chrono_literals;

RttEstimate measured(Duration srtt, Duration rttvar) {
    return RttEstimate{.srtt = srtt, .rttvar = rttvar};
}

TEST(AcknowledgementTimeout, DoublesPerStrikeUpToThirtySeconds) {
    const std::vector<std::pair<std::uint32_t, Duration>> rows{{0, 3s},  {1, 6s},  {2, 12s}, {3, 24s},
                                                               {4, 30s}, {5, 30s}, {9, 30s}};
    for (const auto& [strikes, timeout] : rows)
        EXPECT_EQ(acknowledgement_timeout(RttEstimate{}, strikes), timeout) << strikes << " strikes";
}

TEST(AcknowledgementTimeout, BaseFromTheRoundTripStaysWithinOneToThirtySeconds) {
    struct Row {
        const char* name;
        RttEstimate rtt;
        std::uint32_t strikes;
        Duration timeout;
    };
    const Row rows[] = {
        {"rto 140 ms and 1.5 srtt 150 ms are raised", measured(100ms, 10ms), 0, 1s},
        {"1.5 srtt of 37.5 s is capped", measured(25s, 1s), 0, 30s},
        {"srtt + 4 rttvar wins", measured(2s, 1s), 0, 6s},
        {"1.5 srtt wins", measured(4s, 100ms), 0, 6s},
        {"a raised base doubles", measured(100ms, 10ms), 2, 4s},
    };
    for (const Row& row : rows)
        EXPECT_EQ(acknowledgement_timeout(row.rtt, row.strikes), row.timeout) << row.name;
}

TEST(AcknowledgementDeadline, CountsFromTheFirstSendAfterTheAcknowledgedOnes) {
    const Instant t{100s};
    TargetDelivery delivery;
    EXPECT_EQ(acknowledgement_deadline(delivery, 0), std::nullopt);
    delivery.outstanding = {{t, 1}, {t + 2s, 1}};
    EXPECT_EQ(acknowledgement_deadline(delivery, 0), t + 3s);
    delivery.acked_through = t;
    EXPECT_EQ(acknowledgement_deadline(delivery, 1), t + 2s + 6s);
    delivery.acked_through = t + 2s;  // sends at or before it never give a deadline
    EXPECT_EQ(acknowledgement_deadline(delivery, 0), std::nullopt);
}

TEST(RttEstimate, FirstSampleSetsHalfVariationThenSmoothsAsRfc6298) {
    RttEstimate rtt;
    EXPECT_FALSE(rtt.has_sample());
    rtt.feed(100ms);
    EXPECT_EQ(rtt.srtt, 100ms);
    EXPECT_EQ(rtt.rttvar, Duration(50ms));
    rtt.feed(200ms);
    EXPECT_EQ(rtt.rttvar, Duration(62500us));  // 50 - 12.5 + 100 / 4
    EXPECT_EQ(rtt.srtt, Duration(112500us));   // 100 - 12.5 + 200 / 8
}

TEST(SaturatingDurations, NeverWrapOrGoNegative) {
    EXPECT_EQ(saturating_add(Duration::max(), 1s), Duration::max());
    EXPECT_EQ(saturating_sub(1s, 2s), Duration::zero());
    EXPECT_EQ(saturating_mul(Duration::max() / 2, 3), Duration::max());
    EXPECT_EQ(saturating_mul(3s, 0), Duration::zero());
}

TEST(HoldLength, DoublesFromEightSecondsUpToFourTimes) {
    const std::vector<std::pair<std::uint32_t, Duration>> rows{{0, 8s},  {1, 16s},  {2, 32s},
                                                               {3, 64s}, {4, 128s}, {9, 128s}};
    for (const auto& [count, length] : rows)
        EXPECT_EQ(hold_length(count), length) << count << " earlier holds";
    CircuitHealth health;
    EXPECT_EQ(earliest_hold_expiry(health), std::nullopt);
    health.held_targets.emplace("a", TargetHold{Instant{10s}, 1});
    health.held_targets.emplace("b", TargetHold{Instant{20s}, 0});
    EXPECT_EQ(earliest_hold_expiry(health), Instant{26s});
}

}  // namespace
}  // namespace korvane::relay::circuit
