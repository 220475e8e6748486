// BBRv3 over a simulated bottleneck: the bandwidth estimate converges to
// the link rate, the window tracks the gain times the bandwidth-delay
// product, and the RTT probe recurs on its five-second schedule.
#include <gtest/gtest.h>

#include "congestion/test_time.hpp"

#include <algorithm>
#include <vector>

#include "congestion/bottleneck_sim.hpp"
#include "quic/congestion/bbr3.hpp"

namespace korvane::quic::congestion {
namespace {

using namespace testing;
using testing::BottleneckSim;
using testing::LinkShape;

struct Scenario {
    const char* name;
    LinkShape link;
    // Expected cwnd / BDP while cruising: the gain of 2 with a deep buffer,
    // less where loss has set the long-term bound.
    double cwnd_low;
    double cwnd_high;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

struct Observation {
    std::vector<Instant> probe_rtt_entries;
    int probe_up_entries = 0;
    std::vector<double> cwnd_over_bdp;  // sampled while cruising
    double max_bandwidth = 0;
    std::optional<Duration> min_rtt;
    std::uint64_t delivered = 0;
};

Observation run(const Scenario& s, Duration length) {
    auto config = std::make_shared<Bbr3Config>();
    config->seed = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Bbr3 bbr(config, BottleneckSim::kMtu);
    BottleneckSim sim(bbr, s.link);
    Observation o;
    BbrState last = bbr.state();
    const double bdp = s.link.rate_bytes_per_second * seconds(s.link.rtt);
    sim.after_ack = [&] {
        if (bbr.state() == BbrState::ProbeRtt && last != BbrState::ProbeRtt) o.probe_rtt_entries.push_back(sim.now());
        if (bbr.state() == BbrState::ProbeBwUp && last != BbrState::ProbeBwUp) ++o.probe_up_entries;
        if (bbr.state() == BbrState::ProbeBwCruise && sim.now() > sim.start() + secs(3)) {
            o.cwnd_over_bdp.push_back(static_cast<double>(bbr.window()) / bdp);
        }
        last = bbr.state();
    };
    sim.run_for(length);
    o.max_bandwidth = bbr.max_bandwidth();
    o.min_rtt = bbr.min_rtt();
    o.delivered = sim.delivered_bytes();
    return o;
}

class Bbr3Simulation : public ::testing::TestWithParam<Scenario> {};

TEST_P(Bbr3Simulation, ConvergesToTheBottleneck) {
    const Scenario& s = GetParam();
    const Duration length = secs(21);
    const Observation o = run(s, length);
    const double rate = s.link.rate_bytes_per_second;

    // The estimate sits at the link rate.
    EXPECT_NEAR(o.max_bandwidth / rate, 1.0, 0.05) << s.name;
    // The minimum RTT is the propagation delay plus at most a packet time.
    ASSERT_TRUE(o.min_rtt);
    EXPECT_GE(*o.min_rtt, s.link.rtt);
    EXPECT_LE(*o.min_rtt, s.link.rtt + ms(5));
    // Most of the link is used (ProbeRtt and startup cost a little).
    EXPECT_GT(static_cast<double>(o.delivered) / (rate * seconds(length)), 0.8) << s.name;

    // While cruising the window stays near cwnd_gain x BDP.
    ASSERT_FALSE(o.cwnd_over_bdp.empty()) << s.name;
    const auto [lo, hi] = std::minmax_element(o.cwnd_over_bdp.begin(), o.cwnd_over_bdp.end());
    EXPECT_GE(*lo, s.cwnd_low) << s.name;
    EXPECT_LE(*hi, s.cwnd_high) << s.name;
    // Bandwidth probing keeps cycling between the RTT probes.
    EXPECT_GE(o.probe_up_entries, 4) << s.name;

    // ProbeRtt recurs about every five seconds.
    ASSERT_GE(o.probe_rtt_entries.size(), 3u) << s.name;
    for (std::size_t i = 1; i < o.probe_rtt_entries.size(); ++i) {
        const Duration gap = o.probe_rtt_entries[i] - o.probe_rtt_entries[i - 1];
        EXPECT_GE(gap, secs(5)) << s.name << " gap " << i;
        EXPECT_LE(gap, secs(6)) << s.name << " gap " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, Bbr3Simulation,
    ::testing::Values(
        Scenario{"10Mbit_40ms_1bdp", LinkShape{.rate_bytes_per_second = 1.25e6, .rtt = ms(40), .buffer_bytes = 50000},
                 1.4, 2.3},
        Scenario{"40Mbit_20ms_halfbdp", LinkShape{.rate_bytes_per_second = 5e6, .rtt = ms(20), .buffer_bytes = 50000},
                 1.1, 2.3},
        Scenario{"20Mbit_80ms_2bdp", LinkShape{.rate_bytes_per_second = 2.5e6, .rtt = ms(80), .buffer_bytes = 400000},
                 1.85, 2.3},
        Scenario{"10Mbit_40ms_1pct_loss",
                 LinkShape{.rate_bytes_per_second = 1.25e6, .rtt = ms(40), .buffer_bytes = 50000, .loss = 0.01}, 0.7,
                 2.3}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::quic::congestion
