/*
 * Exercises the search for the largest packet size a path carries, and the queue of pending path
 * responses. The caller drives the search: it asks for a probe size under a packet number, then
 * reports that packet as acknowledged or lost. Time is passed in as a value, so waiting is
 * simulated by adding to a fixed instant.
 */
#include <gtest/gtest.h>

#include "quic/paths/mtu_search.hpp"
#include "quic/paths/path_responses.hpp"

namespace korvane::quic {
namespace {

const Instant kT0 = Instant::from_origin(Duration::from_secs(100));

// The numbers are the starting MTU, the minimum MTU and the peer's limit. 65527 is the largest UDP
// payload, so here the configured upper bound decides.
MtuSearch defaults() {
    return MtuSearch(MtuDiscoveryConfig{}, 1200, 1200, 65527);
}

TEST(MtuSearch, SearchClimbsToTheUpperBoundThenCompletes) {
    MtuSearch mtud = defaults();
    std::uint64_t pn = 10;
    std::vector<std::uint16_t> probes;
    while (auto size = mtud.next_mtu_probe(kT0, pn)) {
        probes.push_back(*size);
        EXPECT_FALSE(mtud.next_mtu_probe(kT0, pn + 1)) << "one probe in flight at a time";
        EXPECT_TRUE(mtud.packet_acknowledged(pn, *size));
        EXPECT_EQ(mtud.current_mtu(), *size);
        ++pn;
    }
    // The search halves the gap between the proven size and the upper bound: (1200 + 1452) / 2 =
    // 1326, then 1389, then 1420. With 32 bytes left it tries the bound itself instead of 1436.
    EXPECT_EQ(probes, (std::vector<std::uint16_t>{1326, 1389, 1420, 1452}));
    EXPECT_EQ(mtud.phase(), MtuSearch::Phase::Complete);
    // The search starts again once the interval passed; at the upper
    // bound already, it completes at once without a probe.
    EXPECT_FALSE(mtud.next_mtu_probe(kT0 + Duration::from_secs(600), pn));
    EXPECT_EQ(mtud.phase(), MtuSearch::Phase::Complete);
    EXPECT_EQ(mtud.current_mtu(), 1452);
}

TEST(MtuSearch, ThreeLossesLowerTheUpperBound) {
    MtuSearch mtud = defaults();
    std::uint64_t pn = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(mtud.next_mtu_probe(kT0, pn++), 1326);
        mtud.probe_lost();
    }
    // One or two losses may be congestion, so the same size is tried three times. After that the
    // bound drops to 1325, and (1200 + 1325) / 2 gives 1262.
    EXPECT_EQ(mtud.next_mtu_probe(kT0, pn), 1262);
    EXPECT_EQ(mtud.current_mtu(), 1200);
}

TEST(MtuSearch, PeerLimitAndDisabledDiscovery) {
    MtuSearch limited(MtuDiscoveryConfig{}, 1350, 1200, 1300);
    // The starting size of 1350 is cut to the peer's limit.
    EXPECT_EQ(limited.current_mtu(), 1300);
    MtuSearch off(std::nullopt, 1200, 1200, 65527);
    EXPECT_FALSE(off.next_mtu_probe(kT0, 0));
    EXPECT_EQ(off.phase(), MtuSearch::Phase::Disabled);
}

TEST(MtuSearch, FourSuspiciousBurstsAreABlackHole) {
    MtuSearch mtud = defaults();
    ASSERT_EQ(mtud.next_mtu_probe(kT0, 1), 1326);
    ASSERT_TRUE(mtud.packet_acknowledged(1, 1326));
    // Bursts of full-size packets lost with nothing larger acknowledged
    // after them.
    for (std::uint64_t burst = 0; burst < 3; ++burst) {
        // Neighbouring packet numbers form one burst, so 100 and 101 count once and the loop makes
        // three bursts from six losses.
        mtud.non_probe_lost(100 + burst * 10, 1326);
        mtud.non_probe_lost(101 + burst * 10, 1326);
        EXPECT_FALSE(mtud.black_hole_check(kT0));
    }
    // Bursts below the minimum MTU never count.
    mtud.non_probe_lost(200, 1000);
    EXPECT_FALSE(mtud.black_hole_check(kT0));
    // This is the fourth burst that counts, which drops the MTU to the minimum and holds off
    // probing for 60 seconds.
    mtud.non_probe_lost(300, 1326);
    EXPECT_TRUE(mtud.black_hole_check(kT0));
    EXPECT_EQ(mtud.current_mtu(), 1200);
    EXPECT_EQ(mtud.phase(), MtuSearch::Phase::Complete);
    EXPECT_FALSE(mtud.next_mtu_probe(kT0 + Duration::from_secs(59), 400));
    EXPECT_TRUE(mtud.next_mtu_probe(kT0 + Duration::from_secs(60), 400));
}

TEST(MtuSearch, LargerAcknowledgedPacketClearsSuspicion) {
    MtuSearch mtud = defaults();
    for (std::uint64_t burst = 0; burst < 3; ++burst) {
        mtud.non_probe_lost(100 + burst * 10, 1250);
        EXPECT_FALSE(mtud.black_hole_check(kT0));
    }
    // False because 150 was not a probe, yet its 1300 bytes arriving after the lost 1250-byte
    // packets shows that size was not the cause.
    EXPECT_FALSE(mtud.packet_acknowledged(150, 1300));
    mtud.non_probe_lost(160, 1250);
    // Three bursts were cleared by the acknowledgement; one is not four.
    EXPECT_FALSE(mtud.black_hole_check(kT0));
}

TEST(PathResponses, OnePerAddressAndAtMostSixteen) {
    PathResponseQueue queue;
    const auto address = [](int i) {
        return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(1000 + i));
    };
    for (int i = 0; i < 17; ++i) {
        queue.queue_path_response(10, static_cast<std::uint64_t>(i), address(i));
    }
    // The queue was full when the seventeenth address came, so that one was dropped and
    // address(15) stayed the newest.
    EXPECT_EQ(queue.size(), 16u);
    queue.queue_path_response(9, 99, address(15));   // older: ignored
    queue.queue_path_response(10, 77, address(15));  // equal: replaces
    auto last = queue.take_for(address(15));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->token, 77u);
    EXPECT_FALSE(queue.take_for(address(3)));  // only the newest is served
    // Serves the newest response whose address differs from the given one, here address(14) now
    // that 15 is taken.
    auto off_path = queue.take_off_path(address(99));
    ASSERT_TRUE(off_path);
    EXPECT_EQ(off_path->remote, address(14));
}

}  // namespace
}  // namespace korvane::quic
