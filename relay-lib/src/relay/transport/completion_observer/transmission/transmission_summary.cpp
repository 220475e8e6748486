/*
 * Folds what the QUIC layer observed about a followed stream into a running transmission summary,
 * can write a packet-path trace event for a traced stream, and logs the summary.
 * record_transmission_observation fetches the observation and passes it to
 * fold_transmission_observation, which sorts the stream into refused, snapshot missing or sampled.
 * A sample first gets its time spans, then updates the summary, and is traced last, because the
 * trace reports the censoring verdict that the folding reached. Counters saturate instead of
 * wrapping and leave a lasting mark in the summary's overflowed flag.
 */
#include "relay/transport/completion_observer/transmission/transmission_summary.hpp"

#include <limits>
#include <vector>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "relay/metrics/packet_path.hpp"

namespace korvane::relay::transport {

namespace {

namespace diag = platform::diag;
namespace logging = platform::logging;
using logging::field;
using quic::Duration;
using quic::Instant;

// Shared by the refused, missing and sampled trace events, so the message text and the extra
// fields tell those three apart, not the stage.
constexpr std::string_view kCompletedStage = "transport_recovery_completed";

// Adds `by` to `counter`, saturating; a saturation marks `overflowed`.
void bump(std::uint64_t& counter, std::uint64_t by, bool& overflowed) {
    // The builtin stores the wrapped sum even when it reports overflow, so the counter has to be
    // overwritten: with the counter at its maximum minus 1, adding 5 would leave 3, and the next
    // line makes it the maximum.
    if (__builtin_add_overflow(counter, by, &counter)) {
        counter = std::numeric_limits<std::uint64_t>::max();
        overflowed = true;
    }
}

void add_to(Distribution& distribution, std::uint64_t value, bool& overflowed) {
    if (!distribution.add(value)) overflowed = true;
}

// `later - earlier`, or none when `later` comes first.
std::optional<Duration> forward_span(Instant earlier, Instant later) {
    // Equal instants pass and give a zero span, so an empty result means strictly backwards time
    // and cannot be confused with an instantaneous step.
    if (later < earlier) return std::nullopt;
    return later - earlier;
}

std::string optional_duration(const std::optional<Duration>& d) {
    return diag::optional(d, [](Duration v) { return debug_form(v); });
}

std::string optional_instant(const std::optional<Instant>& t) {
    return diag::optional(t, [](Instant v) { return debug_form(v); });
}

std::string optional_refusal(const std::optional<TransmissionRefusalSnapshot>& s) {
    return diag::optional(s, [](const TransmissionRefusalSnapshot& v) { return debug_form(v); });
}

std::string micros_field(const std::optional<Duration>& d) {
    return diag::optional(d, [](Duration v) { return diag::number(v.as_micros()); });
}

std::string_view registration_error_label(const StreamRegistration& registration) {
    return offer_label_text(offer_label(registration.error()));
}

using FieldList = std::vector<logging::Field>;

// One trace event of a closed stream: the fields every one of them carries,
// then those `extra()` gives (built only when a trace record is left).
template <class Extra>
void trace_completion(std::string_view message, std::uint64_t stable_connection_id, const FollowedStreamRecord& stream,
                      RecoveryOutcome outcome, Extra&& extra) {
    // The record supplies the sequence number and time of the event. Without one the function
    // returns before calling extra(), so a stream marked as traced may leave no event although it
    // is still counted in the summary.
    auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    FieldList fields{field("trace_sequence", record->trace_sequence),
                     field("trace_us", record->trace_us),
                     field("stage", kCompletedStage),
                     field("stable_connection_id", stable_connection_id),
                     field("stream_id", stream.stream_id),
                     field("outcome", recovery_outcome_label(outcome))};
    for (logging::Field& f : std::forward<Extra>(extra)())
        fields.push_back(std::move(f));
    logging::dispatch(logging::Event{metrics::packet_path_target, logging::Level::trace, message, std::move(fields)});
}

// The spans of one sample measured from the stream's finish and its
// registration; an empty span ran backwards.
struct SampleSpans {
    std::optional<Duration> finish_to_observation;
    std::optional<Duration> finish_to_registration;
    // These two are also empty when the observation holds no completion instant, so an empty value
    // alone does not prove a backwards clock; fold_record looks at the instant as well.
    std::optional<Duration> registration_to_initial_data;
    std::optional<Duration> registration_to_initial_fin;
};

// Example in microseconds: a stream finished at 100, registered at 130, with initial data
// completed at 180 and now = 400, gives finish to observation 300, finish to registration 30 and
// registration to initial data 50. Without a FIN instant the last span stays empty.
SampleSpans sample_spans(const TransmissionObservation& o, const FollowedStreamRecord& stream, Instant now) {
    SampleSpans s;
    s.finish_to_observation = forward_span(stream.finished_at, now);
    s.finish_to_registration = forward_span(stream.finished_at, o.registered_at);
    if (o.initial_data_completed_at)
        s.registration_to_initial_data = forward_span(o.registered_at, *o.initial_data_completed_at);
    if (o.initial_fin_completed_at)
        s.registration_to_initial_fin = forward_span(o.registered_at, *o.initial_fin_completed_at);
    return s;
}

void trace_sample(std::uint64_t stable_connection_id, const FollowedStreamRecord& stream, RecoveryOutcome outcome,
                  const TransmissionObservation& o, const SampleSpans& spans, bool censored) {
    trace_completion("QUIC recovery sample since registration", stable_connection_id, stream, outcome, [&] {
        return FieldList{
            field("finish_to_observation_us", micros_field(spans.finish_to_observation)),
            field("finish_to_registration_us", micros_field(spans.finish_to_registration)),
            field("registration_to_initial_data_us", micros_field(spans.registration_to_initial_data)),
            field("registration_to_initial_fin_us", micros_field(spans.registration_to_initial_fin)),
            field("data_already_transmitted", o.data_already_transmitted),
            field("fin_already_transmitted", o.fin_already_transmitted),
            field("pending_recovery_at_registration", o.recovery_pending_at_registration),
            field("unsent_bytes", o.unsent_bytes_at_registration),
            field("unacknowledged_stream_bytes", o.accepted_unacknowledged_stream_bytes_at_registration),
            field("in_flight_bytes", o.bytes_in_flight_at_registration),
            field("cwnd_bytes", o.congestion_window_at_registration),
            field("retransmission_bytes", o.retransmission_bytes_since_registration),
            field("retransmission_frames", o.retransmission_frames_since_registration),
            field("retransmission_fins", o.retransmission_fins_since_registration),
            field("congestion_refusals", o.congestion_refusals_with_unsent_data),
            field("pacing_refusals", o.pacing_refusals_with_unsent_data),
            field("censored", censored),
            field("overflowed", o.overflowed),
        };
    });
}

// Works in two passes: first it decides whether the sample may compete for the worst acknowledged
// one, then it updates counters and distributions, for censored samples as well. `censored` is an
// output that the caller hands to the trace.
void fold_record(TransmissionSummary& s, RecoveryOutcome outcome, Instant now, const TransmissionObservation& o,
                 const SampleSpans& spans, bool& censored) {
    // An alias of the summary's own flag, so each saturation below is kept there; the next line
    // also carries over an overflow already reported inside the observation.
    bool& overflowed = s.overflowed;
    overflowed = overflowed || o.overflowed;

    // The observation's `censored` flag is read as rejected 0-RTT data; the wider verdict on the
    // sample is the separate output parameter.
    const bool zero_rtt_rejected = o.censored;
    bool qualified = outcome == RecoveryOutcome::acknowledged && !zero_rtt_rejected && !o.clock_reversed;
    if (qualified) {
        // A completion instant after `now` contradicts the clock, yet its span from registration
        // could still run forwards and look valid, so it needs its own check.
        const auto after_now = [now](const std::optional<Instant>& t) { return t && *t > now; };
        // Both spans from the finish must exist. A missing completion instant is accepted, but a
        // present one whose span ran backwards is not: with registration at 130, initial data at
        // 120 fails, while no initial data instant at all passes.
        const bool clock_valid = !after_now(o.initial_data_completed_at) && !after_now(o.initial_fin_completed_at) &&
                                 spans.finish_to_observation && spans.finish_to_registration &&
                                 (!o.initial_data_completed_at || spans.registration_to_initial_data) &&
                                 (!o.initial_fin_completed_at || spans.registration_to_initial_fin);
        if (clock_valid) {
            const Duration finish_to_ack = *spans.finish_to_observation;
            // Strictly greater keeps the earlier sample on a tie: after 300, 300 and 450, the
            // first 300 stays until the 450 replaces it. The whole observation is stored with it
            // for the log.
            if (!s.worst_acknowledged_sample || finish_to_ack > s.worst_acknowledged_sample->finish_to_ack)
                s.worst_acknowledged_sample =
                    WorstAcknowledged{finish_to_ack, *spans.finish_to_registration, spans.registration_to_initial_data,
                                      spans.registration_to_initial_fin, o};
        } else {
            qualified = false;
            bump(s.invalid_clock, 1, overflowed);
        }
    }

    bump(s.registered, 1, overflowed);
    // Has to follow the clock check, which may still clear `qualified`. An acknowledged stream is
    // therefore censored too when its 0-RTT data was rejected or its instants contradict each
    // other.
    censored = outcome != RecoveryOutcome::acknowledged || zero_rtt_rejected || o.clock_reversed || !qualified;
    if (censored) bump(s.censored, 1, overflowed);
    bump(s.data_already_transmitted, o.data_already_transmitted, overflowed);
    bump(s.fin_already_transmitted, o.fin_already_transmitted, overflowed);
    bump(s.recovery_pending_at_registration, o.recovery_pending_at_registration, overflowed);
    bump(s.zero_rtt_replayed, o.zero_rtt_replayed, overflowed);
    bump(s.zero_rtt_rejected_censored, zero_rtt_rejected, overflowed);
    // invalid_clock counts findings, not streams. A sample with clock_reversed set skipped the
    // check above and is counted here, and add_span below can add one for each backwards instant.
    // An acknowledged sample whose data and FIN both completed before registration, without
    // clock_reversed, adds 1 + 2 = 3.
    bump(s.invalid_clock, o.clock_reversed, overflowed);
    // Unobserved means neither transmitted before registration nor seen to complete since, so data
    // already out at registration is not counted even if it has no completion instant.
    bump(s.data_completion_unobserved, !o.data_already_transmitted && !o.initial_data_completed_at, overflowed);
    bump(s.fin_completion_unobserved, !o.fin_already_transmitted && !o.initial_fin_completed_at, overflowed);
    bump(s.retransmission_frames_since_registration, o.retransmission_frames_since_registration, overflowed);
    bump(s.retransmission_bytes_since_registration, o.retransmission_bytes_since_registration, overflowed);
    bump(s.retransmission_fins_since_registration, o.retransmission_fins_since_registration, overflowed);
    bump(s.congestion_refusals_with_unsent_data, o.congestion_refusals_with_unsent_data, overflowed);
    bump(s.pacing_refusals_with_unsent_data, o.pacing_refusals_with_unsent_data, overflowed);

    // Taken from each folded sample, so the count in these four distributions rises together with
    // `registered`.
    add_to(s.unsent_bytes_at_registration, o.unsent_bytes_at_registration, overflowed);
    add_to(s.in_flight_bytes_at_registration, o.bytes_in_flight_at_registration, overflowed);
    add_to(s.congestion_window_bytes_at_registration, o.congestion_window_at_registration, overflowed);
    add_to(s.rtt_micros_at_registration, o.rtt_at_registration.as_micros(), overflowed);
    // A missing instant adds nothing, so these distributions may hold fewer values than
    // `registered`, and a mean must use the distribution's own count. A backwards instant goes to
    // invalid_clock instead of the distribution.
    const auto add_span = [&](Distribution& d, const std::optional<Instant>& at) {
        if (!at) return;
        if (auto span = forward_span(o.registered_at, *at))
            add_to(d, span->as_micros(), overflowed);
        else
            bump(s.invalid_clock, 1, overflowed);
    };
    add_span(s.registration_to_initial_data_micros, o.initial_data_completed_at);
    add_span(s.registration_to_initial_fin_micros, o.initial_fin_completed_at);
    // A backwards refusal instant raises invalid_clock but does not censor the sample, because the
    // refusal instants take no part in the clock check above.
    add_span(s.registration_to_first_refusal_micros, o.first_refusal_at);
    add_span(s.registration_to_last_refusal_micros, o.last_refusal_at);
}

}  // namespace

std::string debug_form(Instant instant) {
    const Duration since = instant.since_origin();
    return diag::Record("Instant")
        .field("secs", diag::number(since.secs()))
        .field("nanos", diag::number(since.subsec_nanos()))
        .str();
}

std::string debug_form(Duration duration) {
    return diag::Record("Duration")
        .field("secs", diag::number(duration.secs()))
        .field("nanos", diag::number(duration.subsec_nanos()))
        .str();
}

std::string debug_form(const TransmissionRefusalSnapshot& s) {
    return diag::Record("TransmissionRefusalSnapshot")
        .field("at", debug_form(s.at))
        .field("accepted_unacknowledged_stream_bytes", diag::number(s.accepted_unacknowledged_stream_bytes))
        .field("bytes_in_flight", diag::number(s.bytes_in_flight))
        .field("congestion_window", diag::number(s.congestion_window))
        .field("attempted_bytes", diag::number(s.attempted_bytes))
        .field("model_rate_bytes_per_second", diag::number(s.model_rate_bytes_per_second))
        .field("pacing_deadline", optional_instant(s.pacing_deadline))
        .str();
}

std::string debug_form(const TransmissionObservation& o) {
    // Some labels differ from the member names: the retransmission and refusal counts drop their
    // suffixes, and `censored` appears as zero_rtt_rejected, the meaning fold_record gives it. A
    // log search by member name would miss them.
    return diag::Record("TransmissionObservation")
        .field("registered_at", debug_form(o.registered_at))
        .field("unsent_bytes_at_registration", diag::number(o.unsent_bytes_at_registration))
        .field("accepted_unacknowledged_stream_bytes_at_registration",
               diag::number(o.accepted_unacknowledged_stream_bytes_at_registration))
        .field("bytes_in_flight_at_registration", diag::number(o.bytes_in_flight_at_registration))
        .field("congestion_window_at_registration", diag::number(o.congestion_window_at_registration))
        .field("rtt_at_registration", debug_form(o.rtt_at_registration))
        .field("initial_data_completed_at", optional_instant(o.initial_data_completed_at))
        .field("initial_fin_completed_at", optional_instant(o.initial_fin_completed_at))
        .field("data_already_transmitted", diag::number(o.data_already_transmitted))
        .field("fin_already_transmitted", diag::number(o.fin_already_transmitted))
        .field("recovery_pending_at_registration", diag::number(o.recovery_pending_at_registration))
        .field("retransmission_frames", diag::number(o.retransmission_frames_since_registration))
        .field("retransmission_bytes", diag::number(o.retransmission_bytes_since_registration))
        .field("retransmission_fins", diag::number(o.retransmission_fins_since_registration))
        .field("congestion_refusals", diag::number(o.congestion_refusals_with_unsent_data))
        .field("pacing_refusals", diag::number(o.pacing_refusals_with_unsent_data))
        .field("first_refusal_at", optional_instant(o.first_refusal_at))
        .field("last_refusal_at", optional_instant(o.last_refusal_at))
        .field("first_congestion_refusal", optional_refusal(o.first_congestion_refusal))
        .field("last_congestion_refusal", optional_refusal(o.last_congestion_refusal))
        .field("first_pacing_refusal", optional_refusal(o.first_pacing_refusal))
        .field("last_pacing_refusal", optional_refusal(o.last_pacing_refusal))
        .field("overflowed", diag::number(o.overflowed))
        .field("zero_rtt_replayed", diag::number(o.zero_rtt_replayed))
        .field("zero_rtt_rejected", diag::number(o.censored))
        .field("clock_reversed", diag::number(o.clock_reversed))
        .str();
}

// Keeps count, sum and maximum but no single values. Adding 40, 10 and 25 gives count 3, total 75
// and max 40, from which a reader can derive the mean of 25.
bool Distribution::add(std::uint64_t value) {
    bool fits = true;
    if (__builtin_add_overflow(count, 1, &count)) {
        count = std::numeric_limits<std::uint64_t>::max();
        fits = false;
    }
    // Checked apart from the count, because a sum of large values reaches the limit much earlier.
    // A total at its limit stays there, and each further value above zero reports false again.
    if (__builtin_add_overflow(total, value, &total)) {
        total = std::numeric_limits<std::uint64_t>::max();
        fits = false;
    }
    if (value > max) max = value;
    return fits;
}

std::string debug_form(const Distribution& d) {
    return diag::Record("Distribution")
        .field("count", diag::number(d.count))
        .field("total", diag::number(d.total))
        .field("max", diag::number(d.max))
        .str();
}

std::string debug_form(const WorstAcknowledged& w) {
    return diag::Record("WorstAcknowledged")
        .field("finish_to_ack", debug_form(w.finish_to_ack))
        .field("finish_to_registration", debug_form(w.finish_to_registration))
        .field("registration_to_initial_data", optional_duration(w.registration_to_initial_data))
        .field("registration_to_initial_fin", optional_duration(w.registration_to_initial_fin))
        .field("transmission", debug_form(w.transmission))
        .str();
}

void record_transmission_observation(TransmissionSummary& summary, const quic::driver::QuicConnectionHandle& connection,
                                     const FollowedStreamRecord& stream, RecoveryOutcome outcome, Instant now) {
    std::optional<TransmissionObservation> observation;
    // Only an accepted registration has a value to look up with, so the check must come before the
    // dereference. For a refused stream the observation stays empty, and the folding finds the
    // reason in the registration.
    if (stream.registration) observation = connection.take_transmission_completion(*stream.registration);
    fold_transmission_observation(summary, connection.stable_connection_id(), stream, outcome, now, observation);
}

// A stream takes one of three ways: refused, snapshot missing, or sampled. Only the last raises
// `registered`, so a stream that was accepted but gave no snapshot appears in missing_snapshot
// alone.
void fold_transmission_observation(TransmissionSummary& summary, std::uint64_t stable_connection_id,
                                   const FollowedStreamRecord& stream, RecoveryOutcome outcome, Instant now,
                                   const std::optional<TransmissionObservation>& observation) {
    // Must come before the snapshot check: a refused stream has no observation either and would
    // otherwise be counted as missing_snapshot, losing the reason for the refusal.
    if (!stream.registration) {
        switch (stream.registration.error()) {
            case RegistrationRefusal::busy: bump(summary.busy, 1, summary.overflowed); break;
            case RegistrationRefusal::unavailable:
                bump(summary.unavailable_at_registration, 1, summary.overflowed);
                break;
            case RegistrationRefusal::generation_exhausted:
                bump(summary.generation_exhausted, 1, summary.overflowed);
                break;
            case RegistrationRefusal::zero_rtt_rejected:
                bump(summary.zero_rtt_rejected_at_registration, 1, summary.overflowed);
                break;
        }
        if (stream.traced)
            trace_completion("QUIC recovery registration unavailable", stable_connection_id, stream, outcome, [&] {
                return FieldList{field("registration_error", registration_error_label(stream.registration)),
                                 field("censored", true)};
            });
        return;
    }
    if (!observation) {
        // Without an observation the outcome is not folded, so the sample counters, distributions
        // and worst sample stay as they were.
        bump(summary.missing_snapshot, 1, summary.overflowed);
        if (stream.traced)
            trace_completion("QUIC recovery sample unavailable", stable_connection_id, stream, outcome,
                             [] { return FieldList{field("snapshot", "missing")}; });
        return;
    }
    const SampleSpans spans = sample_spans(*observation, stream, now);
    bool censored = false;
    fold_record(summary, outcome, now, *observation, spans, censored);
    if (stream.traced) trace_sample(stable_connection_id, stream, outcome, *observation, spans, censored);
}

// Logs running totals and resets nothing, so consecutive events overlap: registered = 40 followed
// by registered = 55 means 15 new samples, not 95 in all. Each distribution and the worst sample
// go out as debug_form text in a single field.
void emit_transmission_summary(const TransmissionSummary& s, std::uint64_t stable_connection_id) {
    KLOG_INFO(
        kTransmissionTarget,
        "QUIC sampled transmission summary; busy-biased subset, recovery counts since registration, refusal "
        "timestamps are observations",
        field("stable_connection_id", stable_connection_id), field("cumulative", true),
        field("registered", s.registered), field("unavailable_at_registration", s.unavailable_at_registration),
        field("busy", s.busy), field("generation_exhausted", s.generation_exhausted),
        field("zero_rtt_rejected_at_registration", s.zero_rtt_rejected_at_registration),
        field("missing_snapshot", s.missing_snapshot), field("censored", s.censored),
        field("data_already_transmitted", s.data_already_transmitted),
        field("fin_already_transmitted", s.fin_already_transmitted),
        field("data_completion_unobserved", s.data_completion_unobserved),
        field("fin_completion_unobserved", s.fin_completion_unobserved),
        field("recovery_pending_at_registration", s.recovery_pending_at_registration),
        field("zero_rtt_replayed", s.zero_rtt_replayed),
        field("zero_rtt_rejected_censored", s.zero_rtt_rejected_censored), field("invalid_clock", s.invalid_clock),
        field("retransmission_frames_since_registration", s.retransmission_frames_since_registration),
        field("retransmission_bytes_since_registration", s.retransmission_bytes_since_registration),
        field("retransmission_fins_since_registration", s.retransmission_fins_since_registration),
        field("congestion_refusals_with_unsent_data", s.congestion_refusals_with_unsent_data),
        field("pacing_refusals_with_unsent_data", s.pacing_refusals_with_unsent_data),
        field("unsent_bytes_at_registration", debug_form(s.unsent_bytes_at_registration)),
        field("in_flight_bytes_at_registration", debug_form(s.in_flight_bytes_at_registration)),
        field("congestion_window_bytes_at_registration", debug_form(s.congestion_window_bytes_at_registration)),
        field("rtt_micros_at_registration", debug_form(s.rtt_micros_at_registration)),
        field("registration_to_initial_data_micros", debug_form(s.registration_to_initial_data_micros)),
        field("registration_to_initial_fin_micros", debug_form(s.registration_to_initial_fin_micros)),
        field("registration_to_first_refusal_micros", debug_form(s.registration_to_first_refusal_micros)),
        field("registration_to_last_refusal_micros", debug_form(s.registration_to_last_refusal_micros)),
        field("overflowed", s.overflowed),
        field("worst_acknowledged_sample",
              diag::optional(s.worst_acknowledged_sample, [](const WorstAcknowledged& w) { return debug_form(w); })));
}

}  // namespace korvane::relay::transport
