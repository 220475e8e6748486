/*
 * Drives ACK processing and loss detection on a real client connection without any network.
 * Packets are recorded as sent by hand, an ACK is built by encoding and decoding a frame, and the
 * outcome is read from the packet spaces, the path, the timers, the counters and the log of a
 * recording congestion controller. Sending has to come before acknowledging, because a number the
 * space has not yet handed out is refused. Fixture and controller factory share one log, which a
 * test empties between steps so that a check sees only the calls made since. Times are passed in
 * as offsets from a fixed start, so no result depends on the real clock.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quic/frame/frame_decoder.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"
#include "support/recording_controller.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

Duration ms(std::uint64_t v) {
    return Duration::from_millis(v);
}

// An ACK frame for `numbers` (inclusive ranges), through the real encoder
// and decoder.
Ack ack_frame(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> numbers, std::uint64_t delay = 0,
              std::optional<EcnCounts> ecn = std::nullopt) {
    // The set takes half-open ranges, hence `high + 1`: the pair {0, 3} is stored as 0 up to but
    // excluding 4, four packet numbers. `delay` goes into the frame as the raw field value; the
    // connection scales it, so 1250 stands for 1250 << 3 = 10000 µs in the Data space.
    ArrayRangeSet set;
    for (const auto& [low, high] : numbers) {
        set.insert_range(low, high + 1);
    }
    OutputBuffer out;
    encode_ack_frame(out, set, delay, ecn);
    FrameDecoder decoder(SharedBytes::from_vector(out));
    // std::get throws when the first decoded frame is not an ACK, so a mismatch between encoder
    // and decoder ends the test here instead of feeding it another frame.
    return std::get<Ack>(**decoder.next());
}

class AckProcessing : public ::testing::Test {
protected:
    // The factory must be in the config before the connection is built from it. State and highest
    // space are then set by hand, so the tests start after the handshake without exchanging any
    // packets.
    AckProcessing() {
        auto config = test::test_transport_config();
        config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log);
        conn = test::client_connection(config);
        conn->set_state(Established{});
        conn->set_highest_space(PacketNumberSpace::Data);
    }

    // Sends ack-eliciting packets `numbers` in `space` at `at`.
    void send(PacketNumberSpace space, std::initializer_list<std::uint64_t> numbers, Instant at,
              std::uint16_t size = 1000) {
        // Each number is recorded first, then the space's counter is raised to one past it. The
        // max keeps the counter from moving back when a lower number is sent after a higher one.
        // After {0, 1, 2} it stands at 3, which makes 3 the lowest number that counts as unsent.
        for (auto pn : numbers) {
            conn->record_sent_packet(pn, test::sent_packet(at, true, size), space);
            auto& sp = conn->space(space);
            sp.next_packet_number = std::max(sp.next_packet_number, pn + 1);
            sp.time_of_last_ack_eliciting = at;
        }
    }

    std::vector<std::string> take_calls() {
        // A moved-from vector is valid but has unspecified contents, so the explicit clear is what
        // guarantees that the next call starts from an empty log.
        auto calls = std::move(log->calls);
        log->calls.clear();
        return calls;
    }

    // Initialised before the constructor body runs, which passes this same log to the controller
    // factory. Shared ownership lets a test replace the connection and go on reading one log.
    std::shared_ptr<test::ControllerLog> log = std::make_shared<test::ControllerLog>();
    std::unique_ptr<QuicConnection> conn;
};

TEST_F(AckProcessing, UnsentPacketsAreRefusedWithoutChangingAnything) {
    send(PacketNumberSpace::Data, {0, 1, 2}, kStart);
    // The next number is 3, so the range 0 to 3 holds exactly one number that was not sent. That
    // refuses the whole frame: packets 0 to 2 stay recorded and can still be acknowledged by the
    // correct frame below.
    auto result = conn->process_ack_frame(kStart + ms(50), PacketNumberSpace::Data, ack_frame({{0, 3}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "detected an error with protocol compliance that was not covered by more specific error codes: "
              "unsent packet acked");
    EXPECT_EQ(conn->space(PacketNumberSpace::Data).sent_packets.size(), 3u);
    EXPECT_TRUE(conn->process_ack_frame(kStart + ms(50), PacketNumberSpace::Data, ack_frame({{0, 2}})));
    EXPECT_TRUE(conn->space(PacketNumberSpace::Data).sent_packets.empty());
    EXPECT_EQ(conn->path().in_flight.bytes, 0u);
}

TEST_F(AckProcessing, AckOfTheSkippedNumberIsAViolationOnlyInTheDataSpace) {
    // Allocate until a number is skipped.
    std::uint64_t skipped = 0;
    // The counter is read before each allocation; if the returned number differs, the value read
    // is the one that was left out. Every allocated number is recorded as sent, so the skipped one
    // is the only gap below `top`.
    for (;;) {
        const std::uint64_t expected = conn->space(PacketNumberSpace::Data).next_packet_number;
        const std::uint64_t pn = conn->allocate_packet_number(PacketNumberSpace::Data);
        conn->record_sent_packet(pn, test::sent_packet(kStart, true, 100), PacketNumberSpace::Data);
        if (pn != expected) {
            skipped = expected;
            break;
        }
    }
    // `top` has really been sent, so the refusal of 0 to `top` comes from the skipped number
    // inside the range, not from the check for unsent packets.
    const std::uint64_t top = conn->space(PacketNumberSpace::Data).next_packet_number - 1;
    EXPECT_FALSE(conn->process_ack_frame(kStart, PacketNumberSpace::Data, ack_frame({{0, top}})));
    // When 0 itself was skipped there is no range below it, and `skipped - 1` would wrap around to
    // the largest 64-bit value.
    if (skipped > 0) {
        EXPECT_TRUE(conn->process_ack_frame(kStart, PacketNumberSpace::Data, ack_frame({{0, skipped - 1}})));
    }
    EXPECT_TRUE(conn->process_ack_frame(kStart, PacketNumberSpace::Data, ack_frame({{skipped + 1, top}})));

    // Initial ranges never check it.
    send(PacketNumberSpace::Initial, {0, 1, 2}, kStart);
    EXPECT_TRUE(conn->process_ack_frame(kStart, PacketNumberSpace::Initial, ack_frame({{0, 2}})));
}

TEST_F(AckProcessing, RttSampleAckDelayAndControllerCalls) {
    send(PacketNumberSpace::Data, {0, 1}, kStart);
    // 0x1000 << 3 µs = 32.768 ms is capped at the peer's 25 ms.
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(100), PacketNumberSpace::Data, ack_frame({{0, 1}}, 0x1000)));
    EXPECT_EQ(conn->path().rtt.latest(), ms(100));
    EXPECT_EQ(conn->path().rtt.smoothed(), ms(100));
    // The whole vector is compared, so the order counts too: one call for each packet in ascending
    // order, then the end of the batch with the bytes left in flight, and the summary last.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{
                                "acked pn=0 bytes=1000 Data",
                                "acked pn=1 bytes=1000 Data",
                                "end_acks in_flight=0 app_limited=0 largest=1",
                                // 100 ms is below minimum + delay: unadjusted.
                                "ack_summary last=1 in_flight=0 acked_bytes=2000 sample=100000us",
                            }));
    // The sample was taken when 2 was the next number to send. Packets below this mark predate the
    // first sample, which matters when persistent congestion is judged.
    EXPECT_EQ(conn->path().first_packet_after_rtt_sample, (std::pair{PacketNumberSpace::Data, std::uint64_t{2}}));

    // Sent at 100 ms and acknowledged at 230 ms, so the raw sample is 130 ms. The frame also
    // repeats 0 and 1, but their records are already gone and only the 1000 bytes of packet 2 are
    // counted.
    send(PacketNumberSpace::Data, {2}, kStart + ms(100));
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(230), PacketNumberSpace::Data, ack_frame({{0, 2}}, 1250)));
    // 1250 << 3 = 10 ms of delay; 130 ms >= 100 + 10, so 120 ms.
    EXPECT_EQ(take_calls().back(), "ack_summary last=2 in_flight=0 acked_bytes=1000 sample=120000us");

    // Nothing new: no sample, no controller call.
    const auto smoothed = conn->path().rtt.smoothed();
    // Packet 2 left at 100 ms, so a sample wrongly taken from this repeated ACK would be 800 ms
    // and would visibly move the smoothed value.
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(900), PacketNumberSpace::Data, ack_frame({{0, 2}})));
    EXPECT_EQ(conn->path().rtt.smoothed(), smoothed);
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(AckProcessing, HandshakeSpacesIgnoreTheAckDelay) {
    send(PacketNumberSpace::Initial, {0}, kStart);
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(40), PacketNumberSpace::Initial, ack_frame({{0, 0}}, 1000)));
    EXPECT_EQ(conn->path().rtt.latest(), ms(40));
    // Only the Data space hears an acknowledgement summary.
    for (const auto& call : take_calls()) {
        EXPECT_EQ(call.find("ack_summary"), std::string::npos) << call;
    }
}

TEST_F(AckProcessing, OutstandingChallengeReleasesInFlightWithoutSamples) {
    send(PacketNumberSpace::Data, {0}, kStart);
    // Any value will do, as only the presence of a challenge matters. While it is outstanding the
    // packet's bytes leave the in-flight count through a release rather than an "acked" call, and
    // no summary follows; the end of the batch is still reported.
    conn->path().challenge = 42;
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(30), PacketNumberSpace::Data, ack_frame({{0, 0}})));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"release 1000", "end_acks in_flight=0 app_limited=0 largest=0"}));
}

TEST_F(AckProcessing, AckOfTheAckFrequencyPacketInstallsItsDelay) {
    send(PacketNumberSpace::Data, {0, 1}, kStart);
    // Packet 1 carries the request for 5 ms. Until that packet is acknowledged the peer may still
    // be delaying by the old 25 ms, so probe timeouts keep allowing for it; the ACK of packet 0
    // proves nothing about the request.
    conn->set_ack_frequency_in_flight(1, ms(5));
    EXPECT_EQ(conn->max_ack_delay_for_pto(), ms(25));
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(30), PacketNumberSpace::Data, ack_frame({{0, 0}})));
    EXPECT_EQ(conn->max_ack_delay_for_pto(), ms(25));
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(30), PacketNumberSpace::Data, ack_frame({{0, 1}})));
    EXPECT_EQ(conn->max_ack_delay_for_pto(), ms(5));
}

// Sends packets 0 and 1 and acknowledges them one at a time, so each ACK's counts are checked
// against those stored from the ACK before it.
TEST_F(AckProcessing, EcnValidationTable) {
    struct Case {
        const char* name;
        std::optional<EcnCounts> stored;  // counts as if stored before
        std::optional<EcnCounts> first;
        std::optional<EcnCounts> second;
        bool still_sending;
        // The last traced message that mentions ECN.
        std::string trace;
        bool congestion;
    };
    // Counts are ECT(0), ECT(1), CE. Every ACK covers one new packet, so one more mark has to
    // appear. {1,0,0} followed by {1,0,0} lost the mark of packet 1: bleaching. {1,1,0} shows an
    // ECT(1) that was not sent: corruption. {1,0,1} accounts for packet 1 through CE, which is
    // valid but signals congestion. The ECT(1) regression needs a stored count, because a first
    // ACK that raised ECT(1) would already fail as corruption.
    const std::vector<Case> cases{
        {"no counts", std::nullopt, std::nullopt, std::nullopt, false, "ECN not acknowledged by peer", false},
        {"valid", std::nullopt, EcnCounts{1, 0, 0}, EcnCounts{2, 0, 0}, true, "", false},
        {"ect0 regression", std::nullopt, EcnCounts{1, 0, 0}, EcnCounts{0, 0, 0}, false,
         "halting ECN due to verification failure: peer ECT(0) count regression", false},
        {"ect1 regression", EcnCounts{0, 1, 0}, EcnCounts{1, 1, 0}, EcnCounts{1, 0, 1}, false,
         "halting ECN due to verification failure: peer ECT(1) count regression", false},
        {"ce regression", std::nullopt, EcnCounts{0, 0, 1}, EcnCounts{1, 0, 0}, false,
         "halting ECN due to verification failure: peer CE count regression", false},
        {"bleaching", std::nullopt, EcnCounts{1, 0, 0}, EcnCounts{1, 0, 0}, false,
         "halting ECN due to verification failure: ECN bleaching", false},
        {"corruption", std::nullopt, EcnCounts{1, 0, 0}, EcnCounts{1, 1, 0}, false,
         "halting ECN due to verification failure: ECN corruption", false},
        {"congestion experienced", std::nullopt, EcnCounts{1, 0, 0}, EcnCounts{1, 0, 1}, true, "", true},
    };
    for (const auto& c : cases) {
        // A fresh connection per case.
        log->calls.clear();
        auto config = test::test_transport_config();
        config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log);
        conn = test::client_connection(config);
        conn->set_state(Established{});
        send(PacketNumberSpace::Data, {0, 1}, kStart);
        test::CaptureTrace trace;
        if (c.stored) {
            conn->space(PacketNumberSpace::Data).peer_ecn = *c.stored;
        }
        ASSERT_TRUE(conn->process_ack_frame(kStart + ms(10), PacketNumberSpace::Data, ack_frame({{0, 0}}, 0, c.first)));
        // The row without counts has already stopped ECN with its first ACK and needs no second
        // one.
        if (c.first) {
            ASSERT_TRUE(
                conn->process_ack_frame(kStart + ms(20), PacketNumberSpace::Data, ack_frame({{0, 1}}, 0, c.second)));
        }
        EXPECT_EQ(conn->path().sending_ecn, c.still_sending) << c.name;
        std::string found;
        for (const auto& e : trace.events) {
            if (e.message.find("ECN") != std::string::npos) {
                found = e.message;
            }
        }
        EXPECT_EQ(found, c.trace) << c.name;
        // The text asks for packet 1, so the CE mark that the "ce regression" row puts on packet 0
        // does not match. Zero bytes tells a congestion signal from ECN apart from one caused by
        // loss.
        const bool congestion = std::ranges::any_of(log->calls, [](const std::string& call) {
            return call.starts_with("congestion") &&
                   call.find("ecn=1 bytes=0 pn=1 Data snapshot=1") != std::string::npos;
        });
        EXPECT_EQ(congestion, c.congestion) << c.name;
    }
}

TEST_F(AckProcessing, PacketAndTimeThresholdsRequeueLostFrames) {
    send(PacketNumberSpace::Data, {0, 1, 2, 3, 4}, kStart);
    // Packet 1 gets a record that carries a frame to resend. The id 9 has to turn up in the
    // space's pending frames once the packet is declared lost.
    auto with_frames = test::sent_packet(kStart, true, 1000);
    with_frames.retransmits = make_frames_to_resend();
    with_frames.retransmits->retire_cids.push_back(9);
    conn->record_sent_packet(1, std::move(with_frames), PacketNumberSpace::Data);
    send(PacketNumberSpace::Data, {5}, kStart + ms(1));

    const Instant now = kStart + ms(10);
    ASSERT_TRUE(conn->process_ack_frame(now, PacketNumberSpace::Data, ack_frame({{5, 5}})));
    auto& data = conn->space(PacketNumberSpace::Data);
    // 0, 1 and 2 are three or more below 5; 3 and 4 wait for the time
    // threshold: 9/8 of the 333 ms conservative RTT after the first sample.
    EXPECT_EQ(data.sent_packets.size(), 2u);
    EXPECT_TRUE(data.sent_packets.contains(3));
    EXPECT_EQ(data.pending.retire_cids, (std::vector<std::uint64_t>{9}));
    const Duration rtt = conn->path().rtt.conservative();
    ASSERT_TRUE(data.loss_time);
    // Multiplying before dividing keeps the precision of the integer arithmetic, and the tolerance
    // of 2 ns absorbs rounding. The span is measured from the time packets 3 and 4 were sent, not
    // from the arrival of the ACK.
    const auto expected = static_cast<double>((rtt.total_nanos() * 9 / 8));
    EXPECT_NEAR(static_cast<double>((*data.loss_time - kStart).total_nanos()), expected, 2.0);
    const auto calls = take_calls();
    EXPECT_NE(std::ranges::find(calls, "lost pn=2 bytes=1000"), calls.end());
    // The compared prefix is 59 characters long including its last space, so what follows the byte
    // count is left open. The 3000 bytes are packets 0, 1 and 2 reported together, which is why
    // three lost packets make only one congestion event.
    EXPECT_EQ(calls.back().substr(0, 59), "congestion sent=1000000000us persistent=0 ecn=0 bytes=3000 ");
    EXPECT_EQ(conn->counters().path.lost_packets, 3u);
    EXPECT_EQ(conn->counters().path.congestion_events, 1u);
    // With a loss time pending, the loss detection timer carries that deadline instead of a probe
    // timeout.
    EXPECT_EQ(conn->timers().get(ConnectionTimer::LossDetection), data.loss_time);

    // The loss-time expiry declares the rest, not triggered by an ACK.
    conn->handle_connection_timeout(*data.loss_time);
    EXPECT_TRUE(data.sent_packets.empty());
    EXPECT_EQ(conn->counters().path.lost_packets, 5u);
}

TEST_F(AckProcessing, PersistentCongestionNeedsLossesSpanningThePeriodAfterTheFirstSample) {
    // Supplies the first RTT sample of 100 ms. Only packets sent after it may serve as evidence of
    // persistent congestion.
    send(PacketNumberSpace::Data, {0}, kStart);
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(100), PacketNumberSpace::Data, ack_frame({{0, 0}})));
    take_calls();
    const Instant t1 = kStart + ms(200);
    send(PacketNumberSpace::Data, {1, 2}, t1);
    // The losses span 2000 ms, from packet 1 to packet 4. Three probe timeouts at this RTT are far
    // shorter, for instance 3 × (100 + 4 × 50 + 25) = 975 ms.
    send(PacketNumberSpace::Data, {3, 4, 5, 6, 7}, t1 + ms(2000));
    // Packets 1 to 4 are at least three below 7 and are lost, 4000 bytes with 4 as the largest.
    // Packets 5 and 6 are too close to 7 and only 50 ms old, so they stay in flight.
    ASSERT_TRUE(conn->process_ack_frame(t1 + ms(2050), PacketNumberSpace::Data, ack_frame({{7, 7}})));
    const auto calls = take_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find("persistent=1"), std::string::npos) << calls.back();
    EXPECT_NE(calls.back().find("bytes=4000 pn=4"), std::string::npos) << calls.back();
}

TEST_F(AckProcessing, AcknowledgedLossesAreSpuriousAndUndone) {
    send(PacketNumberSpace::Data, {0, 1, 2, 3}, kStart);
    // Only packet 0 is three below 3. Packets 1 and 2 miss that distance and have not yet waited
    // 9/8 of the 10 ms sample, so a single loss is remembered.
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(10), PacketNumberSpace::Data, ack_frame({{3, 3}})));
    EXPECT_EQ(conn->lost_evidence().size(), 1u);
    take_calls();
    // Packet 0 was declared lost and arrives after all; its record is gone,
    // so nothing is newly acknowledged, but the undo happens.
    ASSERT_TRUE(conn->process_ack_frame(kStart + ms(12), PacketNumberSpace::Data, ack_frame({{0, 0}, {3, 3}})));
    EXPECT_EQ(take_calls(), std::vector<std::string>{"spurious"});
    // The undo uses up the remembered loss, so the same late ACK cannot trigger it again.
    EXPECT_EQ(conn->lost_evidence().size(), 0u);
}

}  // namespace
}  // namespace korvane::quic
