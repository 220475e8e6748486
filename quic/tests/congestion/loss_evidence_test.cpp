// Lost-packet evidence and adaptive loss thresholds: when a drained episode
// counts as spurious, how the bound and new episodes behave, and the
// threshold widening figures.
#include <gtest/gtest.h>

#include "congestion/test_time.hpp"

#include "congestion/capture_sink.hpp"
#include "quic/congestion/loss_thresholds.hpp"
#include "quic/congestion/lost_packets.hpp"

namespace korvane::quic::congestion {
namespace {

using namespace testing;
using testing::CaptureSink;

// Feeds lost packets and late acknowledgements to the evidence set and the threshold update at
// hand-picked times, then checks verdicts, remaining state and emitted events. All times are
// offsets from this one instant, so ages can be read straight from the offsets. The evidence tests
// record losses first and then drain them by acknowledged range, since a verdict depends on the
// whole episode. The threshold tests pass a single acknowledged lost packet and compare the
// widened values.
const Instant kT0 = at(secs(10));

TEST(LostPacketEvidence, PartialThenFullDrainReportsSpuriousOnce) {
    CaptureSink sink;
    LostPacketEvidence e;
    // Each packet is sent at its own number in milliseconds and all are declared lost at 50 ms, so
    // they belong to one episode.
    for (std::uint64_t pn : {5, 6, 9})
        e.record_lost_packets(PacketSpace::Data, pn, kT0 + ms(pn), kT0 + ms(50));
    EXPECT_EQ(e.size(), 3u);

    // The range includes both ends and takes out 6 and 9. Packet 5 is still unaccounted for, so
    // the episode cannot yet be called spurious.
    SpuriousLossCheck partial = e.detect_spurious_loss(PacketSpace::Data, 6, 9, kT0 + ms(60));
    EXPECT_FALSE(partial.spurious);
    EXPECT_EQ(partial.earliest_packet_number, std::optional<std::uint64_t>(6));
    EXPECT_EQ(partial.earliest_send_time, OptionalInstant(kT0 + ms(6)));
    // One event is emitted for each packet found, not one per call. The test stops here on a
    // mismatch because events[0] is read next.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].target, "vaskel_proto::connection::loss_evidence");
    EXPECT_EQ(sink.events[0].names(), (std::vector<std::string>{"message", "space", "packet_number", "sent_age_us"}));
    EXPECT_EQ(*sink.events[0].field("message"), "Previously lost packet acknowledged");
    EXPECT_EQ(*sink.events[0].field("space"), "Data");
    EXPECT_EQ(*sink.events[0].field("packet_number"), "6");
    // Acknowledged at 60 ms and sent at 6 ms, which gives 54 ms.
    EXPECT_EQ(*sink.events[0].field("sent_age_us"), "54000");

    // Another space's range finds nothing.
    EXPECT_FALSE(e.detect_spurious_loss(PacketSpace::Handshake, 0, 100, kT0 + ms(61)).earliest_packet_number);

    // Packet 5 was the last one left, so its acknowledgement completes the drain and gives the
    // verdict.
    SpuriousLossCheck last = e.detect_spurious_loss(PacketSpace::Data, 0, 5, kT0 + ms(70));
    EXPECT_TRUE(last.spurious);
    EXPECT_EQ(e.size(), 0u);
    // An empty set reports nothing more.
    EXPECT_FALSE(e.detect_spurious_loss(PacketSpace::Data, 0, 100, kT0 + ms(80)).spurious);
    // Empty or inverted ranges find nothing.
    e.record_lost_packets(PacketSpace::Data, 20, kT0 + ms(75), kT0 + ms(90));
    // Packet 20 is stored and touches the range's end, yet an inverted range must not match it.
    EXPECT_FALSE(e.detect_spurious_loss(PacketSpace::Data, 21, 20, kT0 + ms(95)).earliest_packet_number);
}

TEST(LostPacketEvidence, DuplicatesAreStoredOnce) {
    LostPacketEvidence e;
    e.record_lost_packets(PacketSpace::Data, 3, kT0, kT0 + ms(10));
    e.record_lost_packets(PacketSpace::Data, 3, kT0, kT0 + ms(11));
    // The same number in another space is a different packet, so the size is 2 and not 1.
    e.record_lost_packets(PacketSpace::Initial, 3, kT0, kT0 + ms(11));
    EXPECT_EQ(e.size(), 2u);
    // The start is the time of the first declared loss; the later records at 11 ms do not move it.
    EXPECT_EQ(e.episode_start(), OptionalInstant(kT0 + ms(10)));
}

TEST(LostPacketEvidence, ALaterLossStartsANewEpisode) {
    CaptureSink sink;
    LostPacketEvidence e;
    e.record_lost_packets(PacketSpace::Data, 1, kT0, kT0 + ms(10));
    // Sent after the episode began: the old packet is forgotten.
    e.record_lost_packets(PacketSpace::Data, 40, kT0 + ms(20), kT0 + ms(60));
    EXPECT_FALSE(e.contains(PacketSpace::Data, 1));
    // The new episode starts when the loss was declared, not when the packet was sent.
    EXPECT_EQ(e.episode_start(), OptionalInstant(kT0 + ms(60)));
    EXPECT_FALSE(e.detect_spurious_loss(PacketSpace::Data, 1, 1, kT0 + ms(70)).earliest_packet_number);
    // Packet 1 was forgotten with its episode, so its late acknowledgement emits nothing.
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(e.detect_spurious_loss(PacketSpace::Data, 40, 40, kT0 + ms(70)).spurious);
}

TEST(LostPacketEvidence, FullEpisodeIsIncompleteAndNeverSpurious) {
    LostPacketEvidence e;
    // The loop runs one past the limit on purpose: the last loss finds no room and marks the
    // episode incomplete.
    for (std::uint64_t pn = 0; pn <= LostPacketEvidence::kMaxPackets; ++pn) {
        e.record_lost_packets(PacketSpace::Data, pn, kT0, kT0 + secs(1));
    }
    EXPECT_EQ(e.size(), LostPacketEvidence::kMaxPackets);
    EXPECT_TRUE(e.incomplete());
    const SpuriousLossCheck all = e.detect_spurious_loss(PacketSpace::Data, 0, 1'000'000, kT0 + secs(2));
    EXPECT_EQ(e.size(), 0u);
    // Every stored packet was acknowledged, but one loss went unrecorded, so nothing proves that
    // the whole episode was spurious. The earliest packet is still reported.
    EXPECT_FALSE(all.spurious);
    EXPECT_EQ(all.earliest_packet_number, std::optional<std::uint64_t>(0));
}

TEST(LostPacketEvidence, UnrecordedLossAndExpiryPreventASpuriousVerdict) {
    LostPacketEvidence e;
    e.record_lost_packets(PacketSpace::Data, 1, kT0, kT0 + ms(10));
    // Stands for a loss that could not be recorded: the set is emptied and a new episode begins at
    // 20 ms, already incomplete.
    e.restart_incomplete(kT0 + ms(20));
    EXPECT_EQ(e.size(), 0u);
    EXPECT_TRUE(e.incomplete());
    // Sent at 1 ms, before the episode's start at 20 ms, so it joins that episode and inherits the
    // incomplete mark.
    e.record_lost_packets(PacketSpace::Data, 2, kT0 + ms(1), kT0 + ms(25));  // same episode
    EXPECT_FALSE(e.detect_spurious_loss(PacketSpace::Data, 2, 2, kT0 + ms(30)).spurious);

    LostPacketEvidence f;
    f.record_lost_packets(PacketSpace::Data, 1, kT0, kT0 + ms(10));
    f.record_lost_packets(PacketSpace::Data, 2, kT0 + ms(2), kT0 + ms(10));
    // Only packet 1, sent at kT0, is older than the limit. Removing it without an acknowledgement
    // rules out a spurious verdict even once packet 2 drains.
    f.expire_sent_before(kT0 + ms(1));  // packet 1 was really lost
    EXPECT_FALSE(f.contains(PacketSpace::Data, 1));
    EXPECT_TRUE(f.contains(PacketSpace::Data, 2));
    EXPECT_FALSE(f.detect_spurious_loss(PacketSpace::Data, 2, 2, kT0 + ms(30)).spurious);
    f.expire_sent_before(kT0);  // nothing older: no change
    // Unlike draining, clearing also resets the incomplete mark and the episode start.
    f.clear();
    EXPECT_FALSE(f.incomplete());
    EXPECT_FALSE(f.episode_start());
}

// One row of the table: the inputs first, then the thresholds expected after the update and
// whether it should report a change.
struct ThresholdCase {
    const char* name;
    // Empty means there is no reordering distance to measure, so only the time threshold can
    // widen.
    std::optional<std::uint64_t> largest_acked;
    std::uint64_t acked_pn;
    Duration acked_after;  // acknowledgement time minus send time
    std::uint64_t packet_threshold;
    std::uint32_t time_fraction;
    bool changed;
};

// The packet threshold becomes the distance plus one: 17 - 10 + 1 = 8, and 30 - 10 + 1 = 21. The
// time figures fit a limit of the basis plus the basis over 2^exponent, so for 100 ms exponents 3,
// 2, 1 and 0 give 112.5, 125, 150 and 200 ms. A delay of 120 ms therefore needs exponent 2 and 160
// ms needs 0, while exactly 112.5 ms is still within the default.
TEST(AdaptiveLossThresholds, WideningTable) {
    const ThresholdCase cases[] = {
        {"late after 17", 17, 10, ms(10), 8, 3, true},
        {"160 ms late", std::nullopt, 10, ms(160), 3, 0, true},
        {"120 ms late", std::nullopt, 10, ms(120), 3, 2, true},
        {"112.5 ms is not beyond", std::nullopt, 10, us(112500), 3, 3, false},
        {"above largest", 9, 10, ms(10), 3, 3, false},
        {"small reorder", 12, 10, ms(10), 3, 3, false},
        {"both", 30, 10, ms(200), 21, 0, true},
    };
    for (const ThresholdCase& c : cases) {
        // Each case starts from fresh defaults, so no row depends on the widening of an earlier
        // one.
        std::optional<AdaptiveLossThresholds> t = AdaptiveLossThresholds{};
        const ThresholdUpdateInput input{.local_side = LocalSide::Client,
                                         .space = PacketSpace::Data,
                                         .acked_lost = AckedLostPacket{c.acked_pn, kT0},
                                         .largest_acked = c.largest_acked,
                                         .rtt_basis = ms(100),
                                         .now = kT0 + c.acked_after};
        EXPECT_EQ(update_adaptive_loss_thresholds(t, input), c.changed) << c.name;
        EXPECT_EQ(t->packet_threshold, c.packet_threshold) << c.name;
        EXPECT_EQ(t->time_fraction.exponent, c.time_fraction) << c.name;
    }
}

TEST(AdaptiveLossThresholds, ThresholdsOnlyGrowAndCanBeSwitchedOff) {
    // Starts wider than this input calls for: a distance of 4 asks for only 5 packets, and 120 ms
    // fits exponent 2, which is narrower than 1. Both values must stay.
    std::optional<AdaptiveLossThresholds> t = AdaptiveLossThresholds{.packet_threshold = 10, .time_fraction = {1}};
    ThresholdUpdateInput input{
        .acked_lost = AckedLostPacket{10, kT0}, .largest_acked = 14, .rtt_basis = ms(100), .now = kT0 + ms(120)};
    EXPECT_FALSE(update_adaptive_loss_thresholds(t, input));
    EXPECT_EQ(t->packet_threshold, 10u);
    EXPECT_EQ(t->time_fraction.exponent, 1u);

    // A distance of 90 would widen the packet threshold, so only the conditions tried below can
    // hold it at 10.
    input.largest_acked = 100;
    input.updates_blocked = true;
    EXPECT_FALSE(update_adaptive_loss_thresholds(t, input));
    input.updates_blocked = false;
    input.acked_lost.reset();
    EXPECT_FALSE(update_adaptive_loss_thresholds(t, input));
    // An empty optional means adaptation is off; the update must return false even for an input
    // that would widen.
    std::optional<AdaptiveLossThresholds> off;
    input.acked_lost = AckedLostPacket{10, kT0};
    EXPECT_FALSE(update_adaptive_loss_thresholds(off, input));
    EXPECT_EQ(t->packet_threshold, 10u);
    // The default exponent 3 adds an eighth of the basis: 80 + 10 = 90 ms.
    EXPECT_EQ(AdaptiveLossThresholds{}.time_threshold(ms(80)), ms(90));
}

TEST(AdaptiveLossThresholds, ChangeEmitsItsEvent) {
    CaptureSink sink;
    std::optional<AdaptiveLossThresholds> t = AdaptiveLossThresholds{};
    // Chosen to move both thresholds at once: a distance of 7 gives 8 packets, and 120 ms moves
    // the exponent from 3 to 2.
    const ThresholdUpdateInput input{.local_side = LocalSide::Client,
                                     .space = PacketSpace::Handshake,
                                     .acked_lost = AckedLostPacket{10, kT0},
                                     .largest_acked = 17,
                                     .rtt_basis = ms(100),
                                     .now = kT0 + ms(120)};
    ASSERT_TRUE(update_adaptive_loss_thresholds(t, input));
    // Both changes share one event that carries the old and new values.
    ASSERT_EQ(sink.events.size(), 1u);
    const auto& e = sink.events[0];
    EXPECT_EQ(e.target, "vaskel_proto::connection::loss_evidence");
    EXPECT_EQ(e.names(), (std::vector<std::string>{"message", "local_side", "space", "old_packet_threshold",
                                                   "packet_threshold", "old_time_fraction", "time_fraction"}));
    EXPECT_EQ(*e.field("message"), "adaptive_loss_thresholds_updated");
    EXPECT_EQ(*e.field("local_side"), "Client");
    EXPECT_EQ(*e.field("space"), "Handshake");
    EXPECT_EQ(*e.field("old_packet_threshold"), "3");
    EXPECT_EQ(*e.field("packet_threshold"), "8");
    EXPECT_EQ(*e.field("old_time_fraction"), "ReorderingTimeFraction(3)");
    EXPECT_EQ(*e.field("time_fraction"), "ReorderingTimeFraction(2)");
}

}  // namespace
}  // namespace korvane::quic::congestion
