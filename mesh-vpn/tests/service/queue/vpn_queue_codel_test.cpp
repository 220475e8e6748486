// CoDel in the outbound queue on a manual clock: the control law, the drop
// schedule of 100 ms / sqrt(count) while the sojourn stays high, the
// one-MTU floor, recovery and the resumed count on re-entry, and the
// Congestion Experienced mark in place of a drop for ECN-capable packets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "mesh_vpn/service/queue/codel.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "support/outbound_queue.hpp"
#include "support/tunnel_packets.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace korvane::mesh_vpn::service::queue {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::PacketShape;
using testing::QueueFixture;

TEST(CodelControlLaw, DividesTheIntervalBySqrtCountRoundingHalfToEven) {
    const platform::runtime::Instant t{std::chrono::seconds(7)};
    struct Case {
        std::int64_t interval_ns;
        std::uint32_t count;
        std::int64_t step_ns;
    };
    const Case cases[] = {
        {100'000'000, 0, 100'000'000},  // count 0 counts as 1
        {100'000'000, 1, 100'000'000},
        {100'000'000, 2, 70'710'678},
        {100'000'000, 3, 57'735'027},
        {100'000'000, 4, 50'000'000},
        {100'000'000, 5, 44'721'360},
        {1, 4, 0},  // 0.5 ns
        {3, 4, 2},  // 1.5 ns
        {5, 4, 2},  // 2.5 ns
        {100'000'000, 4'294'967'295U, 1'526},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval_ns) + " / sqrt(" + std::to_string(c.count) + ")");
        EXPECT_EQ(codel_control_law(t, c.count, nanoseconds(c.interval_ns)) - t, nanoseconds(c.step_ns));
    }
}

std::uint16_t full_ipv4_checksum(const Bytes& packet) {
    Bytes header(packet.begin(), packet.begin() + (packet[0] & 0x0f) * 4);
    header[10] = header[11] = 0;
    return static_cast<std::uint16_t>(~tcpip::ip_wire::internet_checksum(header));
}

TEST(CongestionExperiencedMark, OnlyEcnCapablePacketsAndTheChecksumStaysRight) {
    const auto v4 = [](std::uint8_t tos, std::uint8_t header_words = 5, std::size_t data = 4) {
        auto packet = test_support::ipv4_packet("10.1.2.3", "192.0.2.200", 17, test_support::udp_datagram(5, 6, data),
                                                {.header_words = header_words});
        packet[1] = tos;
        test_support::seal_ipv4_checksum(packet);
        return packet;
    };
    const auto v6 = [](std::uint8_t traffic_class) {
        auto packet = test_support::ipv6_packet("fd00::1", "fd00::2", 17, test_support::udp_datagram(5, 6));
        packet[0] = static_cast<std::uint8_t>(0x60 | traffic_class >> 4);
        packet[1] = static_cast<std::uint8_t>(traffic_class << 4);
        return packet;
    };
    struct Case {
        const char* name;
        Bytes packet;
        bool capable;
    };
    std::vector<Case> cases = {
        {"IPv4 Not-ECT", v4(0x00), false},         {"IPv4 ECT(0)", v4(0x02), true},
        {"IPv4 ECT(1) with DSCP", v4(0xb9), true}, {"IPv4 already CE", v4(0x03), true},
        {"IPv4 with options", v4(0x02, 7), true},  {"IPv4 high bytes", v4(0xfe, 15, 1000), true},
        {"IPv6 Not-ECT", v6(0x00), false},         {"IPv6 ECT(0)", v6(0x02), true},
        {"IPv6 ECT(1) with DSCP", v6(0xa5), true}, {"empty", Bytes{}, false},
        {"version 5", Bytes(40, 0x52), false},
    };
    auto short_v4 = v4(0x02);
    short_v4.resize(19);
    cases.push_back({"IPv4 under 20 bytes", short_v4, false});
    auto short_header = v4(0x02);
    short_header[0] = 0x44;
    cases.push_back({"IPv4 header length 4", short_header, false});
    auto cut_options = v4(0x02, 15, 0);
    cut_options.resize(50);
    cases.push_back({"IPv4 header beyond the packet", cut_options, false});
    auto short_v6 = v6(0x02);
    short_v6.resize(39);
    cases.push_back({"IPv6 under 40 bytes", short_v6, false});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes before = c.packet;
        EXPECT_EQ(is_ecn_capable(c.packet), c.capable);
        EXPECT_EQ(mark_congestion_experienced(c.packet), c.capable);
        if (!c.capable) {
            EXPECT_EQ(c.packet, before);
            continue;
        }
        if ((c.packet[0] >> 4) == 4) {
            EXPECT_EQ(c.packet[1] & 0x03, 0x03);
            EXPECT_EQ(c.packet[1] & 0xfc, before[1] & 0xfc);
            const std::uint16_t stored = static_cast<std::uint16_t>(c.packet[10] << 8 | c.packet[11]);
            EXPECT_EQ(stored, full_ipv4_checksum(c.packet));
        } else {
            EXPECT_EQ(c.packet[1] & 0x30, 0x30);
            EXPECT_EQ(c.packet[0], before[0]);
        }
        // Only the ECN bits and the checksum changed.
        for (std::size_t i = 0; i < c.packet.size(); ++i)
            if (i != 1 && i != 10 && i != 11) {
                EXPECT_EQ(c.packet[i], before[i]) << i;
            }
    }
}

// One flow of 450 packets of 40 bytes, all offered at t0; every selection
// takes up to 32 and is released delivered at once.
class VpnQueueCodel : public QueueFixture {
protected:
    void offer_backlog(std::size_t packets, std::uint8_t ecn = 0) { offer({.ecn = ecn}, packets); }

    // Moves the clock to `at` (not backwards) and takes one batch; the new
    // CoDel drops of that selection.
    std::uint64_t take_at(platform::runtime::Instant at) {
        if (at > clock->now()) clock->advance(at - clock->now());
        const std::uint64_t before = counters().codel_drops;
        delivered += take_delivered();
        return counters().codel_drops - before;
    }

    std::size_t delivered = 0;
};

TEST_F(VpnQueueCodel, DropsAtIntervalsOf100MsOverSqrtCountWhileTheSojournStaysHigh) {
    const auto t0 = clock->now();
    offer_backlog(450);
    EXPECT_EQ(take_at(t0 + milliseconds(10)), 0U);  // above target: the interval starts

    const auto d1 = t0 + milliseconds(110);
    const auto d2 = d1 + milliseconds(100);
    const auto d3 = d2 + nanoseconds(70'710'678);
    const auto d4 = d3 + nanoseconds(57'735'027);
    const auto d5 = d4 + nanoseconds(50'000'000);
    const auto d6 = d5 + nanoseconds(44'721'360);
    for (const auto drop_at : {d1, d2, d3, d4, d5, d6}) {
        EXPECT_EQ(take_at(drop_at - nanoseconds(1)), 0U);
        EXPECT_EQ(take_at(drop_at), 1U);
    }
    EXPECT_EQ(hub_drops(), 6U);
    EXPECT_EQ(counters().ecn_marks, 0U);

    // The rest goes before the next drop is due (100 ms / sqrt(6) later);
    // once the queue holds less than one MTU behind the head, dropping ends.
    while (counters().queued_packets > 0)
        EXPECT_EQ(take_at(d6 + milliseconds(1)), 0U);
    EXPECT_EQ(delivered, 450U - 6U);

    // Fresh packets, below the target: nothing dropped.
    offer_backlog(300);
    EXPECT_EQ(take_at(clock->now()), 0U);
    // Above the target again for a whole interval, within 16 intervals of
    // the last drop_next, six drops since the last entry: the count
    // resumes at 5 and the next drop follows 100 ms / sqrt(5) later, the one
    // after 100 ms / sqrt(6).
    const auto above = clock->now() + milliseconds(10);
    EXPECT_EQ(take_at(above), 0U);
    const auto reentry = above + milliseconds(100);
    EXPECT_EQ(take_at(reentry), 1U);
    EXPECT_EQ(take_at(reentry + nanoseconds(44'721'360 - 1)), 0U);
    EXPECT_EQ(take_at(reentry + nanoseconds(44'721'360)), 1U);
    EXPECT_EQ(take_at(reentry + nanoseconds(44'721'360 + 40'824'829 - 1)), 0U);
    EXPECT_EQ(take_at(reentry + nanoseconds(44'721'360 + 40'824'829)), 1U);
}

TEST_F(VpnQueueCodel, ReentryLongAfterTheLastDropStartsCountingAgain) {
    const auto t0 = clock->now();
    offer_backlog(200);
    take_at(t0 + milliseconds(10));
    EXPECT_EQ(take_at(t0 + milliseconds(110)), 1U);
    EXPECT_EQ(take_at(t0 + milliseconds(210)), 1U);
    EXPECT_EQ(take_at(t0 + milliseconds(210) + nanoseconds(70'710'678)), 1U);
    while (counters().queued_packets > 0)
        take_at(clock->now());

    // 16 intervals after drop_next have passed: count is 1 again.
    clock->advance(std::chrono::seconds(2));
    offer_backlog(200);
    const auto above = clock->now() + milliseconds(10);
    take_at(above);
    const auto reentry = above + milliseconds(100);
    EXPECT_EQ(take_at(reentry), 1U);
    EXPECT_EQ(take_at(reentry + milliseconds(100) - nanoseconds(1)), 0U);
    EXPECT_EQ(take_at(reentry + milliseconds(100)), 1U);
}

TEST_F(VpnQueueCodel, NothingIsDroppedWhileTheQueueHoldsOneMtuBesidesTheHead) {
    offer({.bytes = 1000}, 2);  // 2,000 bytes: 1,000 behind the head
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(take_delivered(), 2U);
    offer({.bytes = 1000}, 2);
    clock->advance(std::chrono::seconds(10));
    EXPECT_EQ(take_delivered(), 2U);
    EXPECT_EQ(counters().codel_drops, 0U);
}

TEST_F(VpnQueueCodel, EcnCapablePacketsAreMarkedInsteadOfDropped) {
    const auto t0 = clock->now();
    offer_backlog(200, 0x02);
    take_at(t0 + milliseconds(10));
    clock->advance(t0 + milliseconds(110) - clock->now());
    auto batch = take();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->packet_count(), 32U);
    const Bytes& marked = batch->payloads()[0];
    EXPECT_EQ(marked[1] & 0x03, 0x03);
    EXPECT_EQ(tcpip::ip_wire::internet_checksum(std::span(marked).first(20)), 0xffff);
    for (std::size_t i = 1; i < batch->packet_count(); ++i)
        EXPECT_EQ(batch->payloads()[i][1] & 0x03, 0x02) << i;
    batch->set_delivered(true);
    batch.reset();

    const auto after = counters();
    EXPECT_EQ(after.ecn_marks, 1U);
    EXPECT_EQ(after.codel_drops, 0U);
    EXPECT_EQ(hub_drops(), 0U);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::queue
