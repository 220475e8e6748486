// The fold of closed streams into a connection's transmission summary, on
// records made here: which sample becomes the worst acknowledged one, what
// is censored, what counts as an invalid clock, refusals by reason, and the
// summary event's fields in order.
#include "relay/transport/completion_observer/transmission/transmission_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"

namespace korvane::relay::transport {
namespace {

using quic::Duration;
using quic::Instant;

// The tests run on a made-up timeline counted from the origin, so no real clock is involved and
// each span can be worked out by hand.
Instant at_ms(std::uint64_t ms) {
    return Instant::from_origin(Duration::from_millis(ms));
}

// A stream finished at 100 ms and registered at 101 ms whose data and FIN
// had all gone out at 102 ms.
FollowedStreamRecord followed(std::uint64_t stream_id = 2) {
    // The registration holds either a value or the reason for a refusal. Tests that need a refused
    // stream overwrite this field and leave the rest alone.
    return FollowedStreamRecord{stream_id, at_ms(100), StreamRegistration(7), false};
}

// A record that qualifies in every respect: data and FIN each went out 1 ms after registration,
// and no refusal or retransmission is set. Each test changes only the fields it is about, so a
// changed count can be traced to them.
TransmissionObservation observation() {
    TransmissionObservation o;
    o.registered_at = at_ms(101);
    o.rtt_at_registration = Duration::from_micros(1'500);
    o.initial_data_completed_at = at_ms(102);
    o.initial_fin_completed_at = at_ms(102);
    o.unsent_bytes_at_registration = 4'000;
    o.bytes_in_flight_at_registration = 1'200;
    o.congestion_window_at_registration = 12'000;
    return o;
}

// The given time is when the outcome was seen. With the stream finished at 100 ms, a value of 130
// means 30 ms from finish to acknowledgement. The default records are built anew for each call, so
// no change leaks from one fold to the next.
void fold(TransmissionSummary& s, RecoveryOutcome outcome, std::uint64_t now_ms,
          const std::optional<TransmissionObservation>& o = observation(),
          const FollowedStreamRecord& stream = followed()) {
    fold_transmission_observation(s, 9, stream, outcome, at_ms(now_ms), o);
}

TEST(TransmissionSummary, EqualFinishToAckTimesKeepTheOlderWorstSample) {
    TransmissionSummary s;
    TransmissionObservation first = observation();
    // The frame count serves as a mark: it is the only difference between the two samples that
    // tie, so it shows which of them was kept.
    first.retransmission_frames_since_registration = 1;
    fold(s, RecoveryOutcome::acknowledged, 130, first);
    fold(s, RecoveryOutcome::acknowledged, 130);
    ASSERT_TRUE(s.worst_acknowledged_sample);
    EXPECT_EQ(s.worst_acknowledged_sample->transmission.retransmission_frames_since_registration, 1u);
    // The three spans come from the base timeline: 130 - 100 = 30 ms, 101 - 100 = 1 ms and 102 -
    // 101 = 1 ms.
    EXPECT_EQ(s.worst_acknowledged_sample->finish_to_ack, Duration::from_millis(30));
    EXPECT_EQ(s.worst_acknowledged_sample->finish_to_registration, Duration::from_millis(1));
    EXPECT_EQ(s.worst_acknowledged_sample->registration_to_initial_fin, Duration::from_millis(1));

    // One millisecond more is enough to replace the worst sample. The replacement is complete: the
    // mark of the first sample is gone from the worst one, while the summary's own sum still holds
    // it.
    fold(s, RecoveryOutcome::acknowledged, 131);
    EXPECT_EQ(s.worst_acknowledged_sample->finish_to_ack, Duration::from_millis(31));
    EXPECT_EQ(s.worst_acknowledged_sample->transmission.retransmission_frames_since_registration, 0u);
    EXPECT_EQ(s.registered, 3u);
    EXPECT_EQ(s.censored, 0u);
    EXPECT_EQ(s.retransmission_frames_since_registration, 1u);
    // The distribution holds count, total and maximum. Three samples of 1,000 microseconds give a
    // total of 3,000 and a maximum of 1,000, and the round-trip times add up the same way, 3 x
    // 1,500 = 4,500.
    EXPECT_EQ(s.registration_to_initial_data_micros, (Distribution{3, 3'000, 1'000}));
    EXPECT_EQ(s.rtt_micros_at_registration, (Distribution{3, 4'500, 1'500}));
}

TEST(TransmissionSummary, CensoredSamplesNeverBecomeTheWorst) {
    struct Row {
        const char* name;
        RecoveryOutcome outcome;
        bool zero_rtt_rejected;
        bool clock_reversed;
        std::uint64_t invalid_clock;
    };
    // The first three rows are disqualified by their outcome. The last two end as acknowledged and
    // are disqualified by a flag in the observation, so checking the outcome alone would let them
    // through.
    const Row rows[] = {
        {"peer_stopped", RecoveryOutcome::peer_stopped, false, false, 0},
        {"connection_lost", RecoveryOutcome::connection_lost, false, false, 0},
        {"owner_cancelled", RecoveryOutcome::owner_cancelled_censored, false, false, 0},
        {"zero_rtt_rejected", RecoveryOutcome::acknowledged, true, false, 0},
        {"clock_reversed", RecoveryOutcome::acknowledged, false, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransmissionSummary s;
        TransmissionObservation o = observation();
        o.censored = row.zero_rtt_rejected;
        o.clock_reversed = row.clock_reversed;
        // An end at 5,000 ms makes the span 4.9 s. The summary is empty, so any sample that
        // qualified would be taken as the worst at once.
        fold(s, row.outcome, 5'000, o);
        EXPECT_FALSE(s.worst_acknowledged_sample);
        EXPECT_EQ(s.registered, 1u);
        EXPECT_EQ(s.censored, 1u);
        // The general count of censored samples rises in all rows, while this one is reserved for
        // the rejection flag and stays zero for the other reasons.
        EXPECT_EQ(s.zero_rtt_rejected_censored, row.zero_rtt_rejected ? 1u : 0u);
        EXPECT_EQ(s.invalid_clock, row.invalid_clock);
    }
}

TEST(TransmissionSummary, InstantsOutOfOrderCountAsInvalidClock) {
    struct Row {
        const char* name;
        std::optional<std::uint64_t> registered_ms;
        std::optional<std::uint64_t> data_completed_ms;
        std::uint64_t now_ms;
        std::uint64_t invalid_clock;
    };
    // The rows move one instant against the base of finish 100, registration 101 and data 102. For
    // data at 100 the order is wrong once, and the span 100 - 101 is negative, which makes two. In
    // the last row all three instants lie after 50, yet the count is one: the order check adds at
    // most one per sample.
    const Row rows[] = {
        // The data went out after "now": unqualified, and its span still counts.
        {"completion_after_now", std::nullopt, 200, 150, 1},
        // Registered before the stream finished.
        {"registered_before_finish", 99, std::nullopt, 150, 1},
        // Data completed before registration: unqualified, and the span
        // from registration is negative too.
        {"data_before_registration", std::nullopt, 100, 150, 2},
        {"now_before_finish", std::nullopt, std::nullopt, 50, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TransmissionSummary s;
        TransmissionObservation o = observation();
        // An empty entry keeps the base value, so each row shows only the instant it moves.
        if (row.registered_ms) o.registered_at = at_ms(*row.registered_ms);
        if (row.data_completed_ms) o.initial_data_completed_at = at_ms(*row.data_completed_ms);
        // Without a FIN instant, the data completion is the only one under test. Left at 102 ms,
        // the FIN would bring in a second span and could change the expected counts.
        o.initial_fin_completed_at.reset();
        fold(s, RecoveryOutcome::acknowledged, row.now_ms, o);
        EXPECT_EQ(s.invalid_clock, row.invalid_clock);
        EXPECT_EQ(s.censored, 1u);
        EXPECT_FALSE(s.worst_acknowledged_sample);
    }
}

TEST(TransmissionSummary, RefusedRegistrationsAndMissingRecordsAreCountedByReason) {
    TransmissionSummary s;
    // One reason appears twice, so its count of 2 differs from the others and a mix-up between the
    // counters would show.
    const RegistrationRefusal refusals[] = {RegistrationRefusal::busy, RegistrationRefusal::unavailable,
                                            RegistrationRefusal::unavailable, RegistrationRefusal::generation_exhausted,
                                            RegistrationRefusal::zero_rtt_rejected};
    for (RegistrationRefusal refusal : refusals) {
        FollowedStreamRecord stream = followed();
        // The refused stream is still folded with a complete observation and an acknowledged
        // outcome. The refusal wins: nothing of the observation is counted and registered stays at
        // zero.
        stream.registration = std::unexpected(refusal);
        fold(s, RecoveryOutcome::acknowledged, 130, observation(), stream);
    }
    // The registration succeeded here but no observation came with it. That counts as a missing
    // snapshot and also not as registered.
    fold(s, RecoveryOutcome::acknowledged, 130, std::nullopt);
    EXPECT_EQ(s.busy, 1u);
    EXPECT_EQ(s.unavailable_at_registration, 2u);
    EXPECT_EQ(s.generation_exhausted, 1u);
    EXPECT_EQ(s.zero_rtt_rejected_at_registration, 1u);
    EXPECT_EQ(s.missing_snapshot, 1u);
    EXPECT_EQ(s.registered, 0u);
    EXPECT_FALSE(s.worst_acknowledged_sample);
}

TEST(TransmissionSummary, FlagsCompletionsRefusalsAndSaturation) {
    TransmissionSummary s;
    TransmissionObservation o = observation();
    // Data that had already gone out before registration explains why its completion was not seen,
    // so data_completion_unobserved stays at zero. The FIN has no such flag set, so its missing
    // instant does count as unobserved.
    o.data_already_transmitted = true;
    o.initial_data_completed_at.reset();
    o.initial_fin_completed_at.reset();
    o.recovery_pending_at_registration = true;
    o.zero_rtt_replayed = true;
    o.retransmission_bytes_since_registration = 900;
    o.congestion_refusals_with_unsent_data = 2;
    o.pacing_refusals_with_unsent_data = 3;
    o.first_refusal_at = at_ms(103);
    o.last_refusal_at = at_ms(105);
    fold(s, RecoveryOutcome::acknowledged, 130, o);
    EXPECT_EQ(s.data_already_transmitted, 1u);
    EXPECT_EQ(s.data_completion_unobserved, 0u);
    EXPECT_EQ(s.fin_completion_unobserved, 1u);
    EXPECT_EQ(s.recovery_pending_at_registration, 1u);
    EXPECT_EQ(s.zero_rtt_replayed, 1u);
    EXPECT_EQ(s.retransmission_bytes_since_registration, 900u);
    EXPECT_EQ(s.congestion_refusals_with_unsent_data, 2u);
    EXPECT_EQ(s.pacing_refusals_with_unsent_data, 3u);
    // Measured from registration at 101 ms: the first refusal at 103 gives 2,000 microseconds and
    // the last at 105 gives 4,000.
    EXPECT_EQ(s.registration_to_first_refusal_micros, (Distribution{1, 2'000, 2'000}));
    EXPECT_EQ(s.registration_to_last_refusal_micros, (Distribution{1, 4'000, 4'000}));
    // A missing instant adds no entry at all. Adding a zero span instead would pull the average
    // down.
    EXPECT_EQ(s.registration_to_initial_data_micros.count, 0u);
    EXPECT_FALSE(s.overflowed);

    o = observation();
    // The sum already holds 900, so adding the largest value would wrap round to 899. It stays at
    // the maximum instead, and the overflowed flag records that the total is no longer exact.
    o.retransmission_bytes_since_registration = std::numeric_limits<std::uint64_t>::max();
    fold(s, RecoveryOutcome::acknowledged, 130, o);
    EXPECT_EQ(s.retransmission_bytes_since_registration, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(s.overflowed);
}

TEST(TransmissionSummary, EventListsEveryFieldInOrder) {
    TransmissionSummary s;
    // One sample is folded first so that the event has real numbers and a worst sample to print.
    // An empty summary would show None there.
    fold(s, RecoveryOutcome::acknowledged, 130);
    platform::logging::TestSink sink("info");
    emit_transmission_summary(s, 9);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kTransmissionTarget);
    std::vector<std::string> keys;
    for (const auto& [key, value] : events[0].fields)
        keys.push_back(key);
    // The list pins both the names and their order, so a field added to the event has to be added
    // here at the same place.
    const std::vector<std::string> expected = {
        "stable_connection_id",
        "cumulative",
        "registered",
        "unavailable_at_registration",
        "busy",
        "generation_exhausted",
        "zero_rtt_rejected_at_registration",
        "missing_snapshot",
        "censored",
        "data_already_transmitted",
        "fin_already_transmitted",
        "data_completion_unobserved",
        "fin_completion_unobserved",
        "recovery_pending_at_registration",
        "zero_rtt_replayed",
        "zero_rtt_rejected_censored",
        "invalid_clock",
        "retransmission_frames_since_registration",
        "retransmission_bytes_since_registration",
        "retransmission_fins_since_registration",
        "congestion_refusals_with_unsent_data",
        "pacing_refusals_with_unsent_data",
        "unsent_bytes_at_registration",
        "in_flight_bytes_at_registration",
        "congestion_window_bytes_at_registration",
        "rtt_micros_at_registration",
        "registration_to_initial_data_micros",
        "registration_to_initial_fin_micros",
        "registration_to_first_refusal_micros",
        "registration_to_last_refusal_micros",
        "overflowed",
        "worst_acknowledged_sample",
    };
    EXPECT_EQ(keys, expected);
    // The distribution is printed as text with its three parts. With a single sample, total and
    // maximum are both that sample's 4,000 unsent bytes.
    EXPECT_EQ(events[0].field("unsent_bytes_at_registration"), "Distribution { count: 1, total: 4000, max: 4000 }");
    // The 30 ms from finish to acknowledgement appear as 0 seconds and 30,000,000 nanoseconds.
    // Only the start of the text is compared, so the fields after it are not pinned here.
    EXPECT_TRUE(events[0]
                    .field("worst_acknowledged_sample")
                    ->starts_with("Some(WorstAcknowledged { finish_to_ack: Duration { secs: 0, nanos: 30000000 }"));
}

TEST(TransmissionSummary, TracedStreamsLeaveOnePathEventEach) {
    platform::logging::TestSink sink("pirvola::packet_path=trace");
    TransmissionSummary s;
    // One record is reused for three folds, each ending in a different way: a censored sample, a
    // refused registration and a missing observation. Each way has its own message.
    FollowedStreamRecord stream = followed(6);
    stream.traced = true;
    fold(s, RecoveryOutcome::peer_stopped, 130, observation(), stream);
    stream.registration = std::unexpected(RegistrationRefusal::generation_exhausted);
    fold(s, RecoveryOutcome::acknowledged, 130, std::nullopt, stream);
    // The registration is made valid again, so the missing observation alone decides the third
    // message. With the refusal left in place, the second message would be logged again.
    stream.registration = 8;
    fold(s, RecoveryOutcome::acknowledged, 130, std::nullopt, stream);
    // This sample is folded like the others but its record is not marked as traced, so the event
    // count below stays at three.
    fold(s, RecoveryOutcome::acknowledged, 130, observation(), followed());  // not traced

    const auto events = sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].message, "QUIC recovery sample since registration");
    EXPECT_EQ(events[0].field("stream_id"), "6");
    EXPECT_EQ(events[0].field("outcome"), "peer_stopped");
    // The span is 130 - 100 = 30 ms and is reported even though the sample is censored. Censoring
    // keeps it out of the worst sample, not out of the trace.
    EXPECT_EQ(events[0].field("finish_to_observation_us"), "Some(30000)");
    EXPECT_EQ(events[0].field("censored"), "true");
    EXPECT_EQ(events[1].message, "QUIC recovery registration unavailable");
    EXPECT_EQ(events[1].field("registration_error"), "generation_exhausted");
    EXPECT_EQ(events[2].message, "QUIC recovery sample unavailable");
    EXPECT_EQ(events[2].field("snapshot"), "missing");
    // All three messages share one target and one stage, so the end of a traced stream can be
    // found without knowing how it ended.
    for (const auto& event : events) {
        EXPECT_EQ(event.target, "pirvola::packet_path");
        EXPECT_EQ(event.field("stage"), "transport_recovery_completed");
    }
}

}  // namespace
}  // namespace korvane::relay::transport
