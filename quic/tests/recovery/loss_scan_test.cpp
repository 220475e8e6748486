// The loss scan on its own: which packets the thresholds declare lost, the
// MTU probe kept apart, the next loss time, and when a run of losses amounts
// to persistent congestion.
#include "quic/recovery/loss_scan.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::quic {
namespace {

const Instant kStart = Instant::from_origin(Duration::from_secs(1000));

Instant at_ms(std::uint64_t ms) {
    return kStart + Duration::from_millis(ms);
}

struct Sent {
    std::uint64_t number;
    std::uint64_t sent_ms;
    std::uint64_t path_id = 1;
    bool ack_eliciting = true;
};

SentPacketMap sent_packets(const std::vector<Sent>& packets) {
    SentPacketMap sent;
    for (const Sent& p : packets) {
        SentPacketRecord record;
        record.time_sent = at_ms(p.sent_ms);
        record.path_id = p.path_id;
        record.size = 1000;
        record.ack_eliciting = p.ack_eliciting;
        sent.emplace(p.number, std::move(record));
    }
    return sent;
}

// Packet threshold 3, a 10 ms loss delay and a 50 ms congestion period, on
// path 1 after an RTT sample from packet 0 on.
LossScanInput scan_input(std::uint64_t now_ms, std::uint64_t largest_acked) {
    LossScanInput in;
    in.space = PacketNumberSpace::Data;
    in.now = at_ms(now_ms);
    in.largest_acked = largest_acked;
    in.rule = LossRule{Duration::from_millis(8), Duration::from_millis(10), 3};
    in.path_id = 1;
    in.first_packet_after_rtt_sample = std::pair{PacketNumberSpace::Data, std::uint64_t{0}};
    in.congestion_period = Duration::from_millis(50);
    in.due_to_ack = true;
    return in;
}

TEST(LossScan, PersistentCongestionNeedsAnUnbrokenRunSpanningThePeriod) {
    struct Case {
        const char* name;
        std::vector<Sent> packets;
        std::uint64_t rtt_sample_from = 0;
        bool due_to_ack = true;
        bool persistent;
    };
    const Case cases[] = {
        {"consecutive losses over 80 ms", {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}}, 0, true, true},
        {"a gap splits the run", {{1, 0}, {2, 20}, {4, 60}, {5, 80}}, 0, true, false},
        {"a packet of another path splits the run", {{1, 0}, {2, 20}, {3, 40, 2}, {4, 60}, {5, 80}}, 0, true, false},
        {"runs start only after the first RTT sample", {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}}, 3, true, false},
        {"the loss timer alone never decides it", {{1, 0}, {2, 20}, {3, 40}, {4, 60}, {5, 80}}, 0, false, false},
    };
    for (const Case& c : cases) {
        LossScanInput in = scan_input(200, 10);
        in.first_packet_after_rtt_sample = std::pair{PacketNumberSpace::Data, c.rtt_sample_from};
        in.due_to_ack = c.due_to_ack;
        const LossScan scan = scan_for_losses(sent_packets(c.packets), in);
        EXPECT_EQ(scan.lost.size(), c.packets.size()) << c.name;
        EXPECT_EQ(scan.persistent, c.persistent) << c.name;
    }
}

TEST(LossScan, ProbeIsKeptApartAndTheEarliestPendingLossTimeIsReported) {
    // Largest acknowledged 5: packet 1 is lost by time and by number, the
    // probe (2) by time, 3 and 4 are recent and within the packet threshold.
    LossScanInput in = scan_input(200, 5);
    in.probe = 2;
    const LossScan scan = scan_for_losses(sent_packets({{1, 0}, {2, 0}, {3, 195}, {4, 192}}), in);
    ASSERT_EQ(scan.lost.size(), 1u);
    EXPECT_EQ(scan.lost[0].number, 1u);
    EXPECT_TRUE(scan.lost[0].time_reached);
    EXPECT_TRUE(scan.lost[0].packet_reached);
    EXPECT_EQ(scan.lost_bytes, 1000u);
    EXPECT_TRUE(scan.probe_lost);
    EXPECT_EQ(scan.loss_time, at_ms(202));
}

}  // namespace
}  // namespace korvane::quic
