#include "tcpip/socket/tcp/rto_estimator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tcpip::socket::tcp {
namespace {

using namespace std::chrono_literals;
using stack_time::instant_at;

// Feeds one sample of `ms` milliseconds: a segment sent at t and
// acknowledged `ms` later.
void feed(RtoEstimator& rtte, std::uint32_t ms, std::uint32_t& seq, std::int64_t& t) {
    seq += 100;
    rtte.start_rtt_sample(instant_at(t), SeqNumber::from_u32(seq));
    t += std::int64_t{ms} * 1000;
    ASSERT_TRUE(rtte.sample_on_ack(instant_at(t), SeqNumber::from_u32(seq)));
}

struct RtoVector {
    std::string name;
    std::vector<std::uint32_t> samples_ms;
    std::uint32_t srtt_ms;
    std::uint32_t rttvar_ms;
    std::uint16_t rto_ms;
};

class RtoVectors : public testing::TestWithParam<RtoVector> {};

TEST_P(RtoVectors, SamplesGiveTheStatedTimeout) {
    RtoEstimator rtte;
    std::uint32_t seq = 0;
    std::int64_t t = 0;
    for (std::uint32_t ms : GetParam().samples_ms) {
        feed(rtte, ms, seq, t);
    }
    EXPECT_EQ(rtte.srtt_ms(), GetParam().srtt_ms);
    EXPECT_EQ(rtte.rttvar_ms(), GetParam().rttvar_ms);
    EXPECT_EQ(rtte.rto_ms(), GetParam().rto_ms);
    EXPECT_EQ(rtte.rto(), std::chrono::milliseconds(GetParam().rto_ms));
}

INSTANTIATE_TEST_SUITE_P(Rows, RtoVectors,
                         testing::Values(
                             // 100 + max(4 x 50, 5).
                             RtoVector{"first_100ms", {100}, 100, 50, 300},
                             // RTTVAR falls 50, 38, 29 while SRTT stays: 100 + 4 x 29.
                             RtoVector{"steady_100ms", {100, 100, 100}, 100, 29, 216},
                             // 1 + max(0, 5) = 6, raised to the floor.
                             RtoVector{"one_ms_floor", {1}, 1, 0, 200},
                             // 6,000 + 4 x 3,000 is above the ceiling.
                             RtoVector{"ceiling", {6000}, 6000, 3000, 10'000},
                             // RTTVAR = ceil((3 x 50 + 100) / 4) = 63, SRTT = ceil((700 + 200) / 8) = 113.
                             RtoVector{"rising", {100, 200}, 113, 63, 365}),
                         [](const testing::TestParamInfo<RtoVector>& info) { return info.param.name; });

TEST(RtoEstimator, StartsAt700msAndBacksOffWithinTheBounds) {
    RtoEstimator rtte;
    EXPECT_EQ(rtte.rto_ms(), 700);
    EXPECT_FALSE(rtte.has_measurement());
    // Each expiry doubles the expired timer's delay: 200 ms floor, 10 s
    // ceiling.
    rtte.retransmit_backoff(50ms);
    EXPECT_EQ(rtte.rto_ms(), 200);
    rtte.retransmit_backoff(700ms);
    EXPECT_EQ(rtte.rto_ms(), 1400);
    rtte.retransmit_backoff(8s);
    EXPECT_EQ(rtte.rto_ms(), 10'000);
}

TEST(RtoEstimator, ThreeExpiriesInARowForgetTheMeasurement) {
    RtoEstimator rtte;
    std::uint32_t seq = 0;
    std::int64_t t = 0;
    feed(rtte, 100, seq, t);
    feed(rtte, 100, seq, t);
    ASSERT_EQ(rtte.srtt_ms(), 100);
    rtte.retransmit_backoff(rtte.rto());
    rtte.retransmit_backoff(rtte.rto());
    EXPECT_TRUE(rtte.has_measurement());
    // A sample in between restarts the count of expiries.
    feed(rtte, 100, seq, t);
    rtte.retransmit_backoff(rtte.rto());
    rtte.retransmit_backoff(rtte.rto());
    EXPECT_TRUE(rtte.has_measurement());
    rtte.retransmit_backoff(rtte.rto());
    EXPECT_FALSE(rtte.has_measurement());
    // The next sample counts as a first one.
    feed(rtte, 40, seq, t);
    EXPECT_EQ(rtte.srtt_ms(), 40);
    EXPECT_EQ(rtte.rttvar_ms(), 20);
    EXPECT_EQ(rtte.rto_ms(), 200);
}

TEST(RtoEstimator, TimesOneSegmentAtATimeAndOnlyNewData) {
    RtoEstimator rtte;
    rtte.start_rtt_sample(instant_at(0), SeqNumber::from_u32(1000));
    // A later segment while one is timed moves the highest sequence only.
    rtte.start_rtt_sample(instant_at(5'000), SeqNumber::from_u32(2000));
    EXPECT_EQ(rtte.timed_sequence(), SeqNumber::from_u32(1000));
    EXPECT_EQ(rtte.highest_sent(), SeqNumber::from_u32(2000));
    // An acknowledgement short of the timed sequence takes no sample.
    EXPECT_FALSE(rtte.sample_on_ack(instant_at(20'000), SeqNumber::from_u32(999)));
    // One at or past it does, in microseconds, and milliseconds go to the
    // estimate (whole ones, rounded down).
    EXPECT_EQ(rtte.sample_on_ack(instant_at(80'900), SeqNumber::from_u32(1500)), std::chrono::microseconds(80'900));
    EXPECT_EQ(rtte.srtt_ms(), 80);
    // A resend of old data is never timed.
    rtte.start_rtt_sample(instant_at(90'000), SeqNumber::from_u32(1800));
    EXPECT_FALSE(rtte.timed_sequence());
    // A retransmission abandons the running sample.
    rtte.start_rtt_sample(instant_at(90'000), SeqNumber::from_u32(3000));
    rtte.abandon_rtt_sample();
    EXPECT_FALSE(rtte.sample_on_ack(instant_at(95'000), SeqNumber::from_u32(3000)));
    rtte.reset();
    EXPECT_EQ(rtte.rto_ms(), 700);
    EXPECT_FALSE(rtte.highest_sent());
}

TEST(RtoEstimator, SamplesAcrossTheSequenceWrap) {
    RtoEstimator rtte;
    rtte.start_rtt_sample(instant_at(0), SeqNumber::from_u32(0xffffff00));
    rtte.start_rtt_sample(instant_at(0), SeqNumber::from_u32(0x00000100));
    EXPECT_EQ(rtte.highest_sent(), SeqNumber::from_u32(0x100));
    EXPECT_TRUE(rtte.sample_on_ack(instant_at(100'000), SeqNumber::from_u32(0x10)));
    EXPECT_EQ(rtte.rto_ms(), 300);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp
