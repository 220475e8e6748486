#include "testbed/proxy/impairment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::testbed::proxy {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDatagrams = 10'000;

// Runs `count` datagrams through a model, arriving every `gap_ns` with the
// sizes `size_of` gives, and releases everything.
std::vector<ReleasedDatagram> run(ImpairmentModel& model, std::uint64_t count, std::uint64_t gap_ns,
                                  std::size_t (*size_of)(std::uint64_t)) {
    std::vector<ReleasedDatagram> released;
    std::uint64_t now = 1'000'000;
    for (std::uint64_t i = 0; i < count; ++i) {
        model.release_due(now, released);
        model.arrive(now, std::vector<std::uint8_t>(size_of(i), static_cast<std::uint8_t>(i)), i);
        now += gap_ns;
    }
    model.release_due(std::numeric_limits<std::uint64_t>::max(), released);
    return released;
}

// Whether `observed` lies within five standard deviations of a binomial
// count of `trials` with probability `p`.
void expect_binomial(std::uint64_t observed, std::uint64_t trials, double p, const char* what) {
    const double mean = static_cast<double>(trials) * p;
    const double spread = 5 * std::sqrt(static_cast<double>(trials) * p * (1 - p));
    EXPECT_GE(static_cast<double>(observed), mean - spread) << what;
    EXPECT_LE(static_cast<double>(observed), mean + spread) << what;
}

TEST(ImpairmentModel, CountsOfASeededRunLieWithinBinomialBoundsOfItsSettings) {
    Impairment settings;
    settings.loss = 0.01;
    settings.duplicate = 0.02;
    settings.reorder = 0.05;
    settings.delay = 10ms;
    settings.jitter = 2ms;
    settings.reorder_delay = 5ms;
    ImpairmentModel model(settings, 7);
    const auto released = run(model, kDatagrams, 20'000, [](std::uint64_t) -> std::size_t { return 1200; });

    const ImpairmentCounts& counts = model.counts();
    EXPECT_EQ(counts.arrived, kDatagrams);
    expect_binomial(counts.lost, kDatagrams, settings.loss, "lost");
    expect_binomial(counts.duplicated, kDatagrams - counts.lost, settings.duplicate, "duplicated");
    const std::uint64_t copies = kDatagrams - counts.lost + counts.duplicated;
    expect_binomial(counts.reordered, copies, settings.reorder, "reordered");
    EXPECT_EQ(counts.queue_dropped, 0u);
    EXPECT_EQ(counts.released, copies);
    EXPECT_EQ(released.size(), copies);

    // Every copy is delayed within the jitter, and reordered ones beyond;
    // some later datagrams overtake earlier ones.
    std::uint64_t overtaken = 0;
    for (std::size_t i = 0; i < released.size(); ++i) {
        const std::uint64_t sent_at = 1'000'000 + released[i].tag * 20'000;
        const std::uint64_t delay = released[i].at_ns - sent_at;
        EXPECT_GE(delay, 8'000'000u);
        EXPECT_LE(delay, 17'000'000u);
        if (i > 0 && released[i].tag < released[i - 1].tag) {
            ++overtaken;
        }
    }
    EXPECT_GT(overtaken, 0u);

    // The same seed replays the same run; another seed does not.
    ImpairmentModel again(settings, 7);
    const auto replayed = run(again, kDatagrams, 20'000, [](std::uint64_t) -> std::size_t { return 1200; });
    ASSERT_EQ(replayed.size(), released.size());
    EXPECT_TRUE(std::equal(released.begin(), released.end(), replayed.begin(),
                           [](const auto& a, const auto& b) { return a.at_ns == b.at_ns && a.tag == b.tag; }));
    ImpairmentModel other(settings, 8);
    run(other, kDatagrams, 20'000, [](std::uint64_t) -> std::size_t { return 1200; });
    EXPECT_NE(other.counts().lost, counts.lost);
}

TEST(ImpairmentModel, ReleaseTimesNeverExceedTheRateAndTheQueueStaysBounded) {
    Impairment settings;
    settings.rate_bytes_per_second = 12'500'000;  // 100 Mbit/s
    settings.burst_bytes = 4'000;
    settings.queue_bytes = 64 * 1024;
    settings.jitter = 100us;
    settings.delay = 1ms;
    ImpairmentModel model(settings, 3);
    // Datagrams of 100 to 1,450 bytes arriving at about twice the rate.
    auto size_of = [](std::uint64_t i) -> std::size_t { return 100 + (i * 7919) % 1351; };
    const auto released = run(model, kDatagrams, 30'000, size_of);
    const ImpairmentCounts& counts = model.counts();
    EXPECT_GT(counts.queue_dropped, 0u);
    EXPECT_EQ(counts.released + counts.queue_dropped, kDatagrams);

    // For every i <= j: bytes released from i to j <= burst + rate x (t_j - t_i),
    // with the burst never below the largest datagram. Equivalently
    // P_j - R t_j <= burst + min over i <= j of (P_{i-1} - R t_i).
    const double rate_per_ns = static_cast<double>(settings.rate_bytes_per_second) / 1e9;
    const double burst = std::max<double>(settings.burst_bytes, 1450);
    double before = 0;  // P_{i-1}
    double lowest = std::numeric_limits<double>::infinity();
    double worst = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < released.size(); ++j) {
        if (j > 0) {
            ASSERT_GE(released[j].at_ns, released[j - 1].at_ns);
        }
        const double t = static_cast<double>(released[j].at_ns);
        lowest = std::min(lowest, before - rate_per_ns * t);
        before += static_cast<double>(released[j].bytes.size());
        worst = std::max(worst, before - rate_per_ns * t - lowest);
    }
    EXPECT_LE(worst, burst + 1);

    // The bounded queue bounds the time a datagram waits at the bottleneck.
    const double longest_wait_ns = static_cast<double>(settings.queue_bytes) / rate_per_ns;
    for (const auto& datagram : released) {
        const std::uint64_t sent_at = 1'000'000 + datagram.tag * 30'000;
        EXPECT_LE(static_cast<double>(datagram.at_ns - sent_at), 1.1e6 + longest_wait_ns);
    }

    // And it does use the rate: the queue never ran dry while arrivals
    // outpaced it, so the whole run took about bytes / rate.
    const double span = static_cast<double>(released.back().at_ns - released.front().at_ns);
    EXPECT_NEAR(before / span, rate_per_ns, rate_per_ns * 0.02);
}

}  // namespace
}  // namespace korvane::testbed::proxy
