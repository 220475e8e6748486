// Stream completion registration through a real stream table: registration
// rules, milestones, retransmission counts, refusal evidence and the clock.
#include "quic/streams/completion_registration.hpp"

#include <gtest/gtest.h>

#include "quic/admission/engine_stream_hooks.hpp"

namespace korvane::quic::streams {
namespace {

// Watches one finished stream at a time through a CompletionRegistration, which learns of sends,
// retransmissions and zero-RTT events from a real StreamTable by way of the hooks the fixture
// owns. A test finishes a stream, enrols it, then moves frames with packetize() while it feeds
// clock readings and refusals to the registration directly. Time is made up: a milestone takes the
// instant of the latest on_transmit_poll(), so a test polls before it packetizes. Taking the
// record by its generation number ends the registration.
Instant at_ms(std::uint64_t ms) {
    return Instant::from_origin(Duration::from_millis(ms));
}

class CompletionFixture : public ::testing::Test {
protected:
    CompletionFixture() : table(StreamLimits{Side::Client, 100, 100, 1'000'000, 1'000'000, 100'000}, &hooks) {
        // The peer's credit is far above the largest stream used here, 3,000 bytes, so flow
        // control does not cut a write short.
        TransportParameters p;
        p.initial_max_data = VarInt::from_u64_unchecked(500'000);
        p.initial_max_stream_data_uni = VarInt::from_u64_unchecked(100'000);
        p.initial_max_streams_uni = VarInt::from_u64_unchecked(100);
        table.apply_peer_parameters(p);
    }

    // Nothing is sent here: the bytes and the FIN are all still waiting when the id is returned.
    // The write has to be accepted whole, since the tests count on exact sizes.
    StreamId finished_stream(std::size_t bytes) {
        const StreamId id = *table.open(Dir::Uni, true);
        EXPECT_EQ(table.write(id, std::vector<std::uint8_t>(bytes, 1), true).value(), bytes);
        EXPECT_TRUE(table.finish(id));
        return id;
    }

    // The figures differ from one another so that a swapped field shows: 7, 9 and 30 ms are looked
    // for in the record later.
    std::expected<std::uint64_t, CompletionRegistrationError> enrol(StreamId id, Instant now) {
        return reg().register_stream(id, now, table.send_half(id),
                                     RegistrationFigures{7, 8, 9, Duration::from_millis(30)});
    }

    // Lets the table fill one buffer of the given room and keeps only the frame records. Handing
    // such a record back to retransmit_stream_frame() plays the part of a lost packet.
    std::vector<StreamFrameRecord> packetize(std::size_t room) {
        OutputBuffer out;
        return table.write_stream_frames(out, room, true);
    }

    RefusalSample sample(std::uint64_t ms) const { return RefusalSample{at_ms(ms), 1, 2, 3, 1200, 0, std::nullopt}; }

    CompletionRegistration& reg() { return hooks.completion(); }

    // Must stay above table: members are built in declaration order and destroyed in reverse, so
    // the hooks outlive the table that holds their address.
    EngineStreamHooks hooks;
    StreamTable table;
};

TEST_F(CompletionFixture, OneRegistrationAtATime) {
    // Three streams that cannot be registered: one not yet finished, one never opened, and one
    // reset after it was finished.
    const StreamId open = *table.open(Dir::Uni, true);
    EXPECT_EQ(enrol(open, at_ms(0)), std::unexpected(CompletionRegistrationError::Unavailable));
    EXPECT_EQ(enrol(StreamId(998), at_ms(0)), std::unexpected(CompletionRegistrationError::Unavailable));
    const StreamId reset = finished_stream(10);
    ASSERT_TRUE(table.reset(reset, 0));
    EXPECT_EQ(enrol(reset, at_ms(0)), std::unexpected(CompletionRegistrationError::Unavailable));

    const StreamId id = finished_stream(10);
    ASSERT_EQ(enrol(id, at_ms(1)), 1u);
    EXPECT_EQ(enrol(id, at_ms(1)), std::unexpected(CompletionRegistrationError::Busy));
    // A wrong generation takes nothing and leaves the registration in place, as the next take with
    // 1 shows.
    EXPECT_FALSE(reg().take_completion_record(2));
    const auto record = reg().take_completion_record(1);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->registered_at, at_ms(1));
    EXPECT_EQ(record->rtt_at_registration, Duration::from_millis(30));
    EXPECT_EQ(record->unsent_bytes_at_registration, 10u);
    EXPECT_EQ(record->accepted_unacknowledged_stream_bytes_at_registration, 7u);
    EXPECT_EQ(record->congestion_window_at_registration, 9u);
    EXPECT_FALSE(reg().take_completion_record(1));  // taking ends it
    // The same stream may be registered again, under the next generation rather than the old one.
    EXPECT_EQ(enrol(id, at_ms(2)), 2u);
}

TEST_F(CompletionFixture, GenerationsRunOut) {
    const StreamId id = finished_stream(10);
    for (std::uint64_t g = 1; g <= 3; ++g) {
        ASSERT_EQ(enrol(id, at_ms(0)), g);
        ASSERT_TRUE(reg().take_completion_record(g));
    }
    // The constructor takes the last generation used, so one registration reaches UINT64_MAX. The
    // next is refused instead of wrapping to 0, and the refusal leaves nothing active.
    CompletionRegistration last(UINT64_MAX - 1);
    ASSERT_EQ(last.register_stream(id, at_ms(0), table.send_half(id), {}), UINT64_MAX);
    ASSERT_TRUE(last.take_completion_record(UINT64_MAX));
    EXPECT_EQ(last.register_stream(id, at_ms(0), table.send_half(id), {}),
              std::unexpected(CompletionRegistrationError::GenerationExhausted));
    EXPECT_FALSE(last.active());
    EXPECT_EQ(completion_registration_error_text(CompletionRegistrationError::GenerationExhausted),
              "completion registrations exhausted");
}

TEST_F(CompletionFixture, MilestonesAndRetransmissions) {
    const StreamId id = finished_stream(2'000);
    ASSERT_EQ(enrol(id, at_ms(0)), 1u);
    reg().on_transmit_poll(at_ms(5));
    // 2,000 bytes cannot fit in 1,200 of room, so the end of the data and the FIN wait for the
    // second call, at 9 ms.
    const auto first = packetize(1'200);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(reg().record().initial_data_completed_at);
    reg().on_transmit_poll(at_ms(9));
    const auto rest = packetize(5'000);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(rest[0].fin);
    EXPECT_EQ(reg().record().initial_data_completed_at, at_ms(9));
    EXPECT_EQ(reg().record().initial_fin_completed_at, at_ms(9));
    EXPECT_EQ(reg().record().retransmission_frames_since_registration, 0u);

    // The first frame is lost and sent again; then the FIN frame too.
    table.retransmit_stream_frame(first[0]);
    reg().on_transmit_poll(at_ms(20));
    packetize(5'000);
    table.retransmit_stream_frame(rest[0]);
    packetize(5'000);
    // The two lost frames cover the stream exactly once between them, hence 2,000 bytes wherever
    // the split fell. Only the second carried the FIN, so one FIN is counted against two frames.
    const CompletionRecord& r = reg().record();
    EXPECT_EQ(r.retransmission_frames_since_registration, 2u);
    EXPECT_EQ(r.retransmission_bytes_since_registration, 2'000u);
    EXPECT_EQ(r.retransmission_fins_since_registration, 1u);
    EXPECT_EQ(r.initial_data_completed_at, at_ms(9));  // set once
}

TEST_F(CompletionFixture, AlreadySentDataSetsNoMilestone) {
    const StreamId id = finished_stream(100);
    const auto sent = packetize(5'000);
    ASSERT_TRUE(sent.at(0).fin);
    ASSERT_EQ(enrol(id, at_ms(0)), 1u);
    EXPECT_TRUE(reg().record().data_already_transmitted);
    EXPECT_TRUE(reg().record().fin_already_transmitted);
    EXPECT_EQ(reg().record().unsent_bytes_at_registration, 0u);
    table.retransmit_stream_frame(sent[0]);
    // This field describes the moment of registration, so a loss reported afterwards does not
    // change it.
    EXPECT_FALSE(reg().record().recovery_pending_at_registration);
    packetize(5'000);
    // The resend counts as a retransmission, but the first sending was over before registration
    // and gets no time after the fact.
    EXPECT_FALSE(reg().record().initial_data_completed_at);
    EXPECT_FALSE(reg().record().initial_fin_completed_at);
    EXPECT_EQ(reg().record().retransmission_fins_since_registration, 1u);
    // Nothing written before registration waits: refusals are not evidence.
    reg().on_refusal(RefusalKind::Congestion, sample(3), true);
    EXPECT_EQ(reg().record().congestion_refusals_with_unsent_data, 0u);
}

TEST_F(CompletionFixture, RefusalsWhileDataWaits) {
    const StreamId id = finished_stream(3'000);
    ASSERT_EQ(enrol(id, at_ms(0)), 1u);
    reg().on_refusal(RefusalKind::Congestion, sample(1), true);
    RefusalSample paced = sample(2);
    paced.pacing_deadline = at_ms(4);
    reg().on_refusal(RefusalKind::Pacing, paced, true);
    reg().on_refusal(RefusalKind::Congestion, sample(3), true);
    reg().on_refusal(RefusalKind::Congestion, sample(4), false);  // stream reset meanwhile
    const CompletionRecord& r = reg().record();
    // Congestion refusals at 1 and 3 ms count. The one at 4 ms moves neither the count nor the
    // last sample, so last_refusal_at stays at 3 ms.
    EXPECT_EQ(r.congestion_refusals_with_unsent_data, 2u);
    EXPECT_EQ(r.pacing_refusals_with_unsent_data, 1u);
    EXPECT_EQ(r.first_congestion_refusal, sample(1));
    EXPECT_EQ(r.last_congestion_refusal, sample(3));
    EXPECT_EQ(r.first_pacing_refusal, paced);
    EXPECT_EQ(r.last_pacing_refusal, paced);
    EXPECT_EQ(r.first_refusal_at, at_ms(1));
    EXPECT_EQ(r.last_refusal_at, at_ms(3));

    packetize(10'000);  // everything out: later refusals do not count
    reg().on_refusal(RefusalKind::Congestion, sample(5), true);
    EXPECT_EQ(reg().record().congestion_refusals_with_unsent_data, 2u);
}

TEST_F(CompletionFixture, ClockStepBackFreezesMilestonesNotCounters) {
    const StreamId id = finished_stream(2'000);
    ASSERT_EQ(enrol(id, at_ms(10)), 1u);
    // Registered at 10 ms and polled at 5 ms: a reading before the registration marks the clock as
    // reversed.
    reg().on_transmit_poll(at_ms(5));
    EXPECT_TRUE(reg().record().clock_reversed);
    const auto first = packetize(1'200);
    table.retransmit_stream_frame(first.at(0));
    packetize(10'000);
    packetize(10'000);
    // All data and the FIN have gone out by now, yet no milestone is stamped, because the times
    // can no longer be compared. Counting needs no clock, so the one resent frame is still
    // recorded.
    EXPECT_FALSE(reg().record().initial_data_completed_at);
    EXPECT_FALSE(reg().record().initial_fin_completed_at);
    EXPECT_EQ(reg().record().retransmission_frames_since_registration, 1u);
    reg().on_refusal(RefusalKind::Pacing, sample(6), true);
    EXPECT_EQ(reg().record().pacing_refusals_with_unsent_data, 0u);
}

TEST_F(CompletionFixture, ZeroRttReplayMarksAndRejectionCensors) {
    const StreamId id = finished_stream(500);
    ASSERT_EQ(enrol(id, at_ms(0)), 1u);
    table.zero_rtt_replay();
    EXPECT_TRUE(reg().record().zero_rtt_replayed);
    table.zero_rtt_rejected();
    EXPECT_TRUE(reg().record().censored);
    // Rejection stops the watching but not the registration: generation 1 can still be taken, and
    // its record comes back marked as censored.
    EXPECT_FALSE(reg().observes(id));
    reg().on_transmit_poll(at_ms(1));
    const auto record = reg().take_completion_record(1);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->censored);
    EXPECT_FALSE(record->clock_reversed);
}

}  // namespace
}  // namespace korvane::quic::streams
