// The token-bucket pacer: capacity figures, accrual without lost fractions,
// the explicit-rate burst and wait rules, the unpaced window cases, and a
// randomised check that the bucket never holds more than it may and the
// long-run rate stays within the configured rate.
#include "quic/congestion/pacer.hpp"

#include <gtest/gtest.h>

#include "congestion/test_time.hpp"

#include <random>

namespace korvane::quic::congestion {
namespace {

using namespace testing;

const Instant kT0 = at(secs(50));

TEST(Pacer, CapacityTable) {
    struct Case {
        PacingTarget target;
        std::uint16_t mtu;
        std::uint64_t capacity;
    };
    const Case cases[] = {
        {FixedRate{1'000'000}, 1200, 10000},        // 10 ms of rate
        {FixedRate{100'000'000}, 1200, 200000},     // 2 ms of rate
        {FixedRate{10'000'000'000}, 1200, 307200},  // at most 256 datagrams
        {FixedRate{10'000}, 1200, 1200},            // never below one datagram
        {WindowOverRtt{ms(100), 12000, false}, 1200, 12000},
        {WindowOverRtt{ms(1), 1'000'000, false}, 1200, 307200},
        {WindowOverRtt{ms(0), 12000, false}, 1200, 307200},  // zero RTT counts as 1 ns
    };
    for (const Case& c : cases)
        EXPECT_EQ(pacing_capacity(c.target, c.mtu), c.capacity);
}

TEST(Pacer, AccrualAndReleaseTimes) {
    EXPECT_EQ(pacing_accrual(FixedRate{1'000'000}, ms(1)), 1000u);
    EXPECT_EQ(pacing_accrual(FixedRate{1'000}, us(999)), 0u);
    EXPECT_EQ(pacing_accrual(WindowOverRtt{ms(100), 12000, false}, ms(100)), 15000u);  // x 5/4
    EXPECT_EQ(pacing_accrual(WindowOverRtt{ms(100), 12000, true}, ms(100)), 24000u);   // x 2
    EXPECT_EQ(pacing_accrual(WindowOverRtt{ms(0), 12000, false}, ms(100)), 0u);
    EXPECT_EQ(pacing_accrual(FixedRate{kMaxBytes}, Duration::max()), kMaxBytes);

    EXPECT_EQ(pacing_release_time(FixedRate{1'000'000}, 1000), std::optional<Duration>(ms(1)));
    EXPECT_EQ(pacing_release_time(FixedRate{3}, 1), std::optional<Duration>(ns(333'333'334)));  // rounded up
    EXPECT_EQ(pacing_release_time(WindowOverRtt{ms(100), 12000, false}, 15000), std::optional<Duration>(ms(100)));
    EXPECT_EQ(pacing_release_time(WindowOverRtt{ms(100), 12000, true}, 24000), std::optional<Duration>(ms(100)));
    EXPECT_EQ(pacing_release_time(FixedRate{1}, kMaxBytes), std::optional<Duration>(secs(kMaxBytes)));
    EXPECT_FALSE(pacing_release_time(WindowOverRtt{Duration::max(), 1, false}, kMaxBytes));
}

TEST(Pacer, NewPathStartsFullUnderTheWindowDescription) {
    const Pacer p(kT0, ms(333), 12000, 1200, std::nullopt);
    EXPECT_EQ(p.capacity(), 12000u);
    EXPECT_EQ(p.tokens(), 12000u);
    EXPECT_EQ(p.rate(), PacingTarget(WindowOverRtt{ms(333), 12000, false}));
    EXPECT_FALSE(p.admission_active());
}

TEST(Pacer, ShortRefillsKeepTheirFractions) {
    Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
    p.pacing_rate_update(kT0, 12000, 1200, FixedRate{1000});
    p.charge_sent_packet(1200);
    ASSERT_EQ(p.tokens(), 0u);
    Instant t = kT0;
    for (int i = 0; i < 3; ++i) {
        t += us(300);  // under a byte each time
        p.refill_pacing_tokens(t);
        EXPECT_EQ(p.last_refill(), kT0);
        EXPECT_EQ(p.tokens(), 0u);
        EXPECT_FALSE(p.sent_since_refill());
    }
    t += us(300);  // 1.2 bytes since the last refill that counted
    p.refill_pacing_tokens(t);
    EXPECT_EQ(p.tokens(), 1u);
    EXPECT_EQ(p.last_refill(), t);
}

TEST(Pacer, UnchangedDescriptionIsANoOp) {
    Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
    p.pacing_rate_update(kT0, 12000, 1200, FixedRate{1'000'000});
    p.charge_sent_packet(5000);
    p.pacing_rate_update(kT0 + ms(1), 12000, 1200, FixedRate{1'000'000});
    EXPECT_EQ(p.tokens(), 5000u);
    EXPECT_EQ(p.last_refill(), kT0);
    EXPECT_EQ(p.clock(), kT0 + ms(1));
}

TEST(Pacer, RateSendsABurstThenWaitsForAFullOne) {
    Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
    p.pacing_rate_update(kT0, 100000, 1200, FixedRate{1'000'000});
    ASSERT_EQ(p.capacity(), 10000u);
    ASSERT_EQ(p.tokens(), 10000u);
    // A packet larger than the burst is decided on a burst's worth.
    EXPECT_FALSE(p.pacing_delay(ms(100), 20000, 1200, 100000, 100000, kT0));
    p.charge_sent_packet(20000);
    EXPECT_EQ(p.tokens(), 0u);
    const std::optional<Instant> wait = p.pacing_delay(ms(100), 1200, 1200, 100000, 100000, kT0);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, kT0 + ms(10));  // a whole burst of 10000 bytes at 1 MB/s
    EXPECT_TRUE(p.saved_since());

    // Coming back then, the wait's accrual is granted as credit.
    EXPECT_FALSE(p.pacing_delay(ms(100), 1200, 1200, 100000, 100000, kT0 + ms(10)));
    EXPECT_EQ(p.tokens(), 10000u);
    EXPECT_TRUE(p.credit_until());
    EXPECT_FALSE(p.saved_since());
}

TEST(Pacer, CreditIsLimitedByTheWindowHeadroom) {
    Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
    p.pacing_rate_update(kT0, 100000, 1200, FixedRate{1'000'000});
    p.charge_sent_packet(10000);
    ASSERT_TRUE(p.pacing_delay(ms(100), 1200, 1200, 100000, 100000, kT0));
    const std::optional<Instant> again = p.pacing_delay(ms(100), 1200, 1200, 100000, 600, kT0 + ms(10));
    EXPECT_LE(p.tokens(), 600u);
    ASSERT_TRUE(again);
}

TEST(Pacer, WindowDescriptionWithoutPacingSendsAtOnce) {
    for (const auto& [rtt, window] :
         {std::pair{ms(100), std::uint64_t{1} << 32}, std::pair{ms(0), std::uint64_t{12000}}}) {
        Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
        p.charge_sent_packet(12000);
        ASSERT_EQ(p.tokens(), 0u);
        EXPECT_FALSE(p.pacing_delay(rtt, 1200, 1200, window, window, kT0 + ms(1)));
    }
}

TEST(Pacer, WindowDescriptionWaitsForItsDeficit) {
    Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
    p.set_admission_active(true);
    p.charge_sent_packet(12000);
    const std::optional<Instant> wait = p.pacing_delay(ms(100), 1200, 1200, 12000, 12000, kT0);
    ASSERT_TRUE(wait);
    // Deficit max(capacity, bytes) - tokens = 12000 at 12000 x 5/4 per 100 ms.
    EXPECT_EQ(*wait, kT0 + ms(80));
    EXPECT_TRUE(p.saved_since());
    EXPECT_FALSE(p.pacing_delay(ms(100), 1200, 1200, 12000, 12000, *wait));
    EXPECT_EQ(p.tokens(), 12000u);

    // Without admission, refills of a window description do nothing.
    Pacer idle(kT0, ms(100), 12000, 1200, std::nullopt);
    idle.charge_sent_packet(6000);
    idle.refill_pacing_tokens(kT0 + secs(1));
    EXPECT_EQ(idle.tokens(), 6000u);
}

TEST(Pacer, ChargingSaturatesAndMarksTheSend) {
    Pacer p(kT0, ms(100), 12000, 1200, std::nullopt);
    p.charge_sent_packet(0);
    EXPECT_FALSE(p.sent_since_refill());
    p.charge_sent_packet(20000);
    EXPECT_EQ(p.tokens(), 0u);
    EXPECT_EQ(p.burst_bytes(), 20000u);
    EXPECT_TRUE(p.sent_since_refill());
}

// Random rates, sizes, refills and polling times: the bucket never holds
// more than its capacity outside a granted credit (and never more than 256
// datagrams at all), no wait ends in the past, and a greedy sender at a
// fixed rate stays within that rate plus one bucket.
TEST(Pacer, RandomisedBucketInvariants) {
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 40; ++trial) {
        const std::uint64_t rate = std::uniform_int_distribution<std::uint64_t>(50'000, 50'000'000)(rng);
        const std::uint16_t mtu = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1200, 1500)(rng));
        std::optional<std::uint64_t> max_burst;
        if (rng() % 2) max_burst = std::uniform_int_distribution<std::uint64_t>(1, 400'000)(rng);
        Pacer p(kT0, ms(50), 12000, mtu, max_burst);
        Instant now = kT0;
        std::uint64_t sent = 0;
        const bool vary_rate = trial % 4 == 0;
        std::uint64_t current_rate = rate;
        std::uint64_t first_capacity = 0;
        for (int step = 0; step < 3000; ++step) {
            if (vary_rate && rng() % 50 == 0)
                current_rate = std::uniform_int_distribution<std::uint64_t>(50'000, 50'000'000)(rng);
            p.pacing_rate_update(now, 1'000'000, mtu, FixedRate{current_rate});
            if (first_capacity == 0) first_capacity = p.capacity();
            const std::uint64_t bytes = std::uniform_int_distribution<std::uint64_t>(100, mtu)(rng);
            if (rng() % 10 == 0) p.refill_pacing_tokens(now);
            const std::optional<Instant> wait = p.pacing_delay(ms(50), bytes, mtu, 1'000'000, 1'000'000, now);
            if (!p.credit_until()) {
                ASSERT_LE(p.tokens(), p.capacity()) << trial << "/" << step;
            }
            ASSERT_LE(p.tokens(), 256u * mtu);
            if (wait) {
                ASSERT_GE(*wait, p.clock());
                // Sometimes come back early, sometimes late, never before now.
                const std::uint64_t delay = (*wait - now).as_nanos_saturating();
                const std::uint64_t offset = std::uniform_int_distribution<std::uint64_t>(0, delay)(rng);
                now = std::max(now + ns(1), *wait - ns(delay / 2) + ns(offset));
            } else {
                p.charge_sent_packet(bytes);
                sent += bytes;
                if (rng() % 4 == 0) now += ns(std::uniform_int_distribution<std::uint64_t>(0, 200'000)(rng));
            }
        }
        if (!vary_rate) {
            const double allowed = static_cast<double>(rate) * seconds(now - kT0) + 2.0 * first_capacity + 256.0 * mtu;
            EXPECT_LE(static_cast<double>(sent), allowed) << "trial " << trial;
        }
    }
}

}  // namespace
}  // namespace korvane::quic::congestion
