/*
 * Checks the bookkeeping of a packet number space: which numbers are used or skipped, which sent
 * packets are remembered and counted as in flight, which frames are queued again, and when
 * received packets call for an ACK. Most tests drive the state objects directly at one fixed
 * instant, so the results depend on counts and numbers and not on time. In the ACK tests a number
 * enters the duplicate window before the pending-ACK record judges the packet, because that
 * judgement reads the window. The last test goes through a whole client connection and decodes the
 * ACK frame it wrote.
 */
#include <gtest/gtest.h>

#include "quic/frame/frame_decoder.hpp"
#include "quic/random/chacha_random.hpp"
#include "quic/spaces/space_state.hpp"
#include "quic/streams/stream_table.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

// Each packet counts 100 bytes, so the expected bytes in flight are 100 times the number of
// records, ack-eliciting or not.
SentPacketRecord packet(bool ack_eliciting) {
    return test::sent_packet(kStart, ack_eliciting, 100);
}

TEST(PacketNumberSkipping, SkippedNumbersGrowByPowersOfTwoAndAreNeverUsed) {
    std::array<std::uint8_t, 32> seed{};
    for (std::uint8_t round = 0; round < 8; ++round) {
        // A different seed per round gives eight different but repeatable sequences of skips.
        seed.fill(round);
        ChaChaRandom random(seed);
        SpaceState data(kStart);
        // Shifting a 32-bit draw right by 26 keeps its top six bits, so the first skip falls in 0
        // to 63.
        SkippedNumbers skip{random.next_u32() >> 26, std::nullopt, 6};
        ASSERT_LT(skip.next_skip, 64u);

        std::vector<std::uint64_t> skipped;
        std::uint64_t expected = 0;
        while (expected < 5000) {
            // Both values are read before allocating, as the jump they make is the only sign that
            // a number was skipped.
            const std::uint64_t before_next = data.next_packet_number;
            const std::uint64_t before_count = data.sent_with_keys;
            // Peeking must foresee the skip without carrying it out, or the allocation right after
            // it would return another number.
            const std::uint64_t peeked = data.peek(&skip);
            const std::uint64_t n = data.allocate_skipping(skip, random);
            EXPECT_EQ(n, peeked);
            // With 37 next and due to be skipped, 38 is returned, 39 becomes next and 37 is
            // remembered as the previous skip. The count of numbers used with the keys rises by
            // two, since the skipped one is counted as well.
            if (n != before_next) {
                skipped.push_back(before_next);
                EXPECT_EQ(n, before_next + 1);
                EXPECT_EQ(data.next_packet_number, before_next + 2);
                EXPECT_EQ(data.sent_with_keys, before_count + 2);
                EXPECT_EQ(skip.previous, before_next);
            }
            expected = n + 1;
        }
        // [0, 64), [64, 128), [128, 256), [256, 512), ...
        ASSERT_GE(skipped.size(), 7u);
        // Each range ends at twice the end of the one before: skip 1 lies in [64, 128), skip 6 in
        // [2048, 4096). Seven skips therefore fall below 4096, which is why a run to 5000 must
        // show at least that many.
        for (std::size_t i = 0; i < skipped.size(); ++i) {
            // The first range starts at 0 and needs its own case, because i - 1 would wrap around
            // for i = 0.
            const std::uint64_t low = i == 0 ? 0 : std::uint64_t{64} << (i - 1);
            const std::uint64_t high = std::uint64_t{64} << i;
            EXPECT_GE(skipped[i], low) << "skip " << i;
            EXPECT_LT(skipped[i], high) << "skip " << i;
        }
    }
}

TEST(SentPackets, NonAckElicitingTailKeepsAtMostOneThousandAndOne) {
    SpaceState space(kStart);
    InFlight in_flight;
    std::optional<std::uint64_t> first;
    PathSendState path{0, in_flight, first};
    // The one ack-eliciting packet, older than the whole tail, which must survive when the tail is
    // trimmed.
    space.record_sent_packet(0, packet(true), path);
    for (std::uint64_t pn = 1; pn <= 1001; ++pn) {
        space.record_sent_packet(pn, packet(false), path);
    }
    // Packet 0 plus the 1001 of the tail, 1 to 1001: the tail is exactly full and nothing has been
    // dropped yet.
    EXPECT_EQ(space.sent_packets.size(), 1002u);
    EXPECT_TRUE(space.sent_packets.contains(1));
    EXPECT_EQ(in_flight.bytes, 1002u * 100);

    // The 1,002nd pushes out the oldest of the tail, not the ack-eliciting one.
    space.record_sent_packet(1002, packet(false), path);
    EXPECT_EQ(space.sent_packets.size(), 1002u);
    EXPECT_FALSE(space.sent_packets.contains(1));
    EXPECT_TRUE(space.sent_packets.contains(0));
    // The dropped record gives its 100 bytes back, so adding one packet leaves the total
    // unchanged.
    EXPECT_EQ(in_flight.bytes, 1002u * 100);
    // Filled in through the path state by the first packet recorded; later packets and the drop
    // leave it alone.
    EXPECT_EQ(first, 0u);

    // Taking a tail record shrinks the tail; an ack-eliciting packet resets it.
    ASSERT_TRUE(space.take_sent_packet(1002));
    // The tail held 1001 records, 2 to 1002, and loses the one just taken. Packet 0 remains the
    // only ack-eliciting one in flight.
    EXPECT_EQ(space.non_ack_eliciting_tail, 1000u);
    EXPECT_EQ(space.ack_eliciting_in_flight, 1u);
    space.record_sent_packet(2000, packet(true), path);
    EXPECT_EQ(space.non_ack_eliciting_tail, 0u);
    EXPECT_EQ(space.largest_ack_eliciting_sent, 2000u);
    // Packets 0 and 2000.
    EXPECT_EQ(space.ack_eliciting_in_flight, 2u);
}

// Settling the records of a range in one walk of the ring leaves the same
// records and counts as taking its numbers one by one, with holes (numbers
// skipped or settled before) and non-ack-eliciting tails in the range.
TEST(SentPackets, SettlingARangeInOneWalkMatchesTakingEachNumber) {
    struct Case {
        std::uint64_t low;
        std::uint64_t high;  // exclusive
    };
    // The ranges cover everything, one number at either end, a middle part, and {3, 4}, which
    // holds no record at all. {12, 30} has holes at 17, 20 and 24.
    const Case cases[] = {{0, 40}, {3, 4}, {5, 17}, {18, 40}, {0, 1}, {39, 40}, {12, 30}};
    const auto fill = [](SpaceState& space, PathSendState path) {
        for (std::uint64_t pn = 0; pn < 40; ++pn) {
            if (pn % 7 == 3 || pn == 20) continue;  // never sent
            // Multiples of three are not ack-eliciting, so both kinds are mixed in the ranges. 39
            // is the exception: the newest packet is ack-eliciting, which leaves the tail count at
            // 0 before the settling starts.
            space.record_sent_packet(pn, packet(pn % 3 != 0 || pn == 39), path);
        }
        (void)space.take_sent_packet(10);  // settled earlier
    };
    for (const Case& c : cases) {
        InFlight in_flight_a;
        InFlight in_flight_b;
        std::optional<std::uint64_t> first_a;
        std::optional<std::uint64_t> first_b;
        SpaceState taken(kStart);
        SpaceState walked(kStart);
        // Each space gets its own counters, so that neither run can disturb the other.
        fill(taken, PathSendState{0, in_flight_a, first_a});
        fill(walked, PathSendState{0, in_flight_b, first_b});

        std::vector<std::uint64_t> by_take;
        for (std::uint64_t pn = c.low; pn < c.high; ++pn) {
            // Holes are asked for as well; taking one yields nothing, so only real records are
            // listed.
            if (taken.take_sent_packet(pn)) by_take.push_back(pn);
        }
        std::vector<std::uint64_t> by_walk;
        // Settling removes the record and returns the position of the next one, so the loop must
        // continue from that result and never advance the old iterator. lower_bound also copes
        // with a low end that is itself a hole.
        for (auto it = walked.sent_packets.lower_bound(c.low); it != walked.sent_packets.end() && it->first < c.high;
             it = walked.settle_sent_packet(it)) {
            by_walk.push_back(it->first);
        }
        EXPECT_EQ(by_walk, by_take) << "[" << c.low << ", " << c.high << ")";
        EXPECT_EQ(walked.ack_eliciting_in_flight, taken.ack_eliciting_in_flight);
        EXPECT_EQ(walked.non_ack_eliciting_tail, taken.non_ack_eliciting_tail);
        std::vector<std::uint64_t> left_taken;
        std::vector<std::uint64_t> left_walked;
        // The records outside the range have to be untouched too, so what is left is compared as
        // well.
        for (const auto& entry : taken.sent_packets)
            left_taken.push_back(entry.first);
        for (const auto& entry : walked.sent_packets)
            left_walked.push_back(entry.first);
        EXPECT_EQ(left_walked, left_taken);
    }
}

TEST(SentPackets, ProbeUsesPendingFramesThenOldResendableFramesThenPing) {
    streams::StreamTable table(streams::StreamLimits{Side::Client, 10, 10, 1000, 1000, 1000});
    InFlight in_flight;
    std::optional<std::uint64_t> first;

    SpaceState nothing(kStart);
    // Without an owed probe the call must change nothing.
    nothing.queue_probe_if_due(false, table);
    EXPECT_FALSE(nothing.ping_pending);  // no probe owed
    nothing.loss_probes = 1;
    // This record carries no frames to resend, so a PING is all that is left to elicit an answer.
    nothing.record_sent_packet(0, packet(true), PathSendState{0, in_flight, first});
    nothing.queue_probe_if_due(false, table);
    EXPECT_TRUE(nothing.ping_pending);

    SpaceState immediate(kStart);
    immediate.loss_probes = 1;
    // With the first argument true, the probe asks for an immediate ACK, which takes the place of
    // the PING.
    immediate.queue_probe_if_due(true, table);
    EXPECT_TRUE(immediate.immediate_ack_pending);
    EXPECT_FALSE(immediate.ping_pending);

    SpaceState resend(kStart);
    resend.loss_probes = 2;
    auto with_crypto = packet(true);
    with_crypto.retransmits = make_frames_to_resend();
    with_crypto.retransmits->crypto.push_back(CryptoChunk{0, SharedBytes::copy_of("hello")});
    // The older packet has nothing to resend, so the search must go past it to packet 1.
    resend.record_sent_packet(0, packet(true), PathSendState{0, in_flight, first});
    resend.record_sent_packet(1, std::move(with_crypto), PathSendState{0, in_flight, first});
    resend.queue_probe_if_due(false, table);
    ASSERT_EQ(resend.pending.crypto.size(), 1u);
    EXPECT_FALSE(resend.ping_pending);
    // The frames were moved out, not copied: the record stays in flight but holds nothing that
    // could be queued a second time.
    EXPECT_TRUE(resend.sent_packets.at(1).retransmits->empty());
}

TEST(FramesToResend, LostCryptoGoesAheadAndTheRestIsUnited) {
    FramesToResend pending;
    pending.crypto.push_back(CryptoChunk{100, SharedBytes::copy_of("b")});
    pending.retire_cids.push_back(3);
    FramesToResend lost;
    lost.crypto.push_back(CryptoChunk{0, SharedBytes::copy_of("a")});
    lost.crypto.push_back(CryptoChunk{50, SharedBytes::copy_of("c")});
    lost.retire_cids.push_back(4);
    lost.handshake_done = true;
    lost.stream.max_data = true;
    // The lost chunks at 0 and 50 go in front of the waiting one at 100 and keep their own order.
    // Connection IDs are appended behind those already waiting, and a flag set on the lost side
    // ends up set here.
    pending.merge(std::move(lost));
    ASSERT_EQ(pending.crypto.size(), 3u);
    EXPECT_EQ(pending.crypto[0].offset, 0u);
    EXPECT_EQ(pending.crypto[1].offset, 50u);
    EXPECT_EQ(pending.crypto[2].offset, 100u);
    EXPECT_EQ(pending.retire_cids, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_TRUE(pending.handshake_done);
    EXPECT_TRUE(pending.stream.max_data);
}

TEST(DuplicateWindow, TellsRepeatsWithinReachAndTreatsOlderAsDuplicates) {
    DuplicateWindow w;
    // The result is true for a duplicate, so false means the number is new and has now been
    // recorded.
    EXPECT_FALSE(w.check_and_insert(5));
    EXPECT_TRUE(w.check_and_insert(5));
    // Arriving below the largest does not make a number a duplicate; 3 and 4 fill gaps under 5.
    EXPECT_FALSE(w.check_and_insert(3));
    EXPECT_TRUE(w.check_and_insert(3));
    EXPECT_FALSE(w.check_and_insert(4));
    // seen() only asks and records nothing.
    EXPECT_FALSE(w.seen(2));
    EXPECT_TRUE(w.seen(4));
    EXPECT_FALSE(w.check_and_insert(300));
    // Past the reach the two calls differ: seen() no longer knows 5 although it was recorded,
    // while check_and_insert() reports such old numbers as duplicates, even 171, which never came.
    EXPECT_FALSE(w.seen(5));               // beyond the reach now
    EXPECT_TRUE(w.check_and_insert(171));  // 129 below the next expected
    // 172 is 128 below the largest, 300, and the oldest number that can still be told apart.
    EXPECT_FALSE(w.check_and_insert(172));
    EXPECT_TRUE(w.check_and_insert(172));
}

struct AckCase {
    const char* name;
    std::uint64_t reordering_threshold;
    std::vector<std::pair<std::uint64_t, bool>> packets;  // (number, ack-eliciting)
    // Sends an ACK after the first packet, which clears the count, so the later packets are judged
    // by order and gaps and not as a second unacknowledged one.
    bool acks_sent_after_first;
    bool immediate;
};

TEST(PendingAcks, AcknowledgementFrequencyRules) {
    const std::vector<AckCase> cases{
        {"one packet waits", 1, {{0, true}}, false, false},
        {"second ack-eliciting packet", 1, {{0, true}, {1, true}}, false, true},
        {"non-ack-eliciting never", 1, {{0, false}, {1, false}, {2, false}}, false, false},
        {"gap below the newest", 1, {{0, true}, {2, true}}, true, true},
        {"lower than the largest", 1, {{5, true}, {4, true}}, true, true},
        {"in order after an ACK", 1, {{0, true}, {1, true}}, true, false},
        {"threshold 0 ignores gaps", 0, {{0, true}, {5, true}}, true, false},
        {"threshold 3 tolerates a short gap", 3, {{0, true}, {1, true}, {2, true}, {3, true}, {5, true}}, true, false},
    };
    for (const auto& c : cases) {
        PendingAckRecord acks;
        // The case with threshold 3 has four ack-eliciting packets after its ACK. A limit of 10
        // keeps their count from forcing another, so only the gap at 4 is tested.
        acks.set_thresholds(c.name == std::string("threshold 3 tolerates a short gap") ? 10 : 1,
                            c.reordering_threshold);
        DuplicateWindow window;
        bool first = true;
        for (const auto& [pn, eliciting] : c.packets) {
            window.check_and_insert(pn);
            acks.insert_number(pn, kStart);
            acks.packet_received(kStart, pn, eliciting, window);
            if (first && c.acks_sent_after_first) {
                acks.acks_sent();
            }
            first = false;
        }
        EXPECT_EQ(acks.immediate_ack_required(), c.immediate) << c.name;
        // A packet that merely waits for the delay to pass does not yet allow an ACK to be sent.
        EXPECT_EQ(acks.can_send(), c.immediate) << c.name;
    }
}

TEST(PendingAcks, DelayPeriodStartsOnceAndAcksSentEndIt) {
    PendingAckRecord acks;
    DuplicateWindow window;
    window.check_and_insert(0);
    acks.insert_number(0, kStart);
    // True means that this packet started the delay period, the moment to set a timer. The second
    // packet joins the running period and returns false.
    EXPECT_TRUE(acks.packet_received(kStart, 0, true, window));
    EXPECT_EQ(acks.delay_period_start(), kStart);
    window.check_and_insert(1);
    acks.insert_number(1, kStart);
    EXPECT_FALSE(acks.packet_received(kStart, 1, true, window));
    acks.acks_sent();
    EXPECT_FALSE(acks.delay_period_start());
    EXPECT_EQ(acks.largest_acked_by_us(), 1u);
    EXPECT_EQ(acks.ack_eliciting_since_last_ack(), 0u);

    // With nothing ack-eliciting outstanding, an expired delay must not cause an ACK; after packet
    // 2 the same call does.
    acks.max_ack_delay_reached();
    EXPECT_FALSE(acks.immediate_ack_required());
    window.check_and_insert(2);
    acks.packet_received(kStart, 2, true, window);
    acks.max_ack_delay_reached();
    EXPECT_TRUE(acks.immediate_ack_required());
}

TEST(PopulateAckFrame, DelayIsScaledByTheExponent) {
    auto conn = test::client_connection();
    const Instant received = kStart + Duration::from_millis(3);
    // Packets 2 and 3 are left out, so the frame needs two ranges.
    conn->note_authenticated_packet(received, PacketNumberSpace::Initial, std::nullopt, 0, false, false);
    conn->note_authenticated_packet(received, PacketNumberSpace::Initial, std::nullopt, 1, false, false);
    conn->note_authenticated_packet(received, PacketNumberSpace::Initial, std::nullopt, 4, false, false);

    OutputBuffer out;
    const auto largest =
        conn->populate_ack_frame(received + Duration::from_micros(800), false, out, PacketNumberSpace::Initial);
    EXPECT_EQ(largest, 4u);
    EXPECT_EQ(conn->counters().frame_tx.acks, 1u);

    FrameDecoder decoder(SharedBytes::from_vector(out));
    auto frame = decoder.next();
    ASSERT_TRUE(frame && frame->has_value());
    const auto& ack = std::get<Ack>(**frame);
    EXPECT_EQ(ack.largest, 4u);
    // The delay runs from the receipt of the packets, not from kStart. 800 microseconds become 100
    // because the field counts units of 8, 2 to the power of QUIC's default exponent 3.
    EXPECT_EQ(ack.delay, 100u);
    auto ranges = ack.iter();
    // Ranges come out from the highest numbers down.
    EXPECT_EQ(ranges.next(), (AckRange{4, 4}));
    EXPECT_EQ(ranges.next(), (AckRange{0, 1}));
    EXPECT_EQ(ranges.next(), std::nullopt);
}

}  // namespace
}  // namespace korvane::quic
