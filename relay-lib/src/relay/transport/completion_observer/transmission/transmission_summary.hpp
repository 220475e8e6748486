// The transmission summary of one relay connection: when the completion
// observer closes a followed stream, the QUIC layer's transmission record of
// that stream (what was already sent at registration, what was sent again,
// how often congestion control or the pacer held its data back, when its
// data and FIN had all gone out) is folded into cumulative counters and
// distributions, traced per stream and logged with the observer's periodic
// summary. Only the connection's observation task and its export touch a
// summary, so it needs no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quic/driver/connection_handle.hpp"
#include "quic/streams/completion_registration.hpp"
#include "quic/timing/duration.hpp"
#include "relay/transport/completion_observer/transmission/recovery_outcome.hpp"

namespace korvane::relay::transport {

inline constexpr std::string_view kTransmissionTarget = "relay_lib::transport::completion_observer::transmission";

// The QUIC layer's record of one registered stream; its `censored` flag is
// set when the stream's 0-RTT data was rejected (reported as
// `zero_rtt_rejected`).
using TransmissionObservation = quic::streams::CompletionRecord;
using TransmissionRefusalSnapshot = quic::streams::RefusalSample;

// `Instant { secs: 1, nanos: 2 }` (time since the monotonic clock's origin)
// and `Duration { secs: 1, nanos: 2 }`.
std::string debug_form(quic::Instant instant);
std::string debug_form(quic::Duration duration);
std::string debug_form(const TransmissionRefusalSnapshot& snapshot);
std::string debug_form(const TransmissionObservation& observation);

// Saturating count, sum and maximum of a quantity.
struct Distribution {
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    std::uint64_t max = 0;

    // False when the count or the total had to saturate.
    bool add(std::uint64_t value);

    friend bool operator==(const Distribution&, const Distribution&) = default;
};
std::string debug_form(const Distribution& distribution);

// The acknowledged sample with the longest finish-to-acknowledgement time.
struct WorstAcknowledged {
    quic::Duration finish_to_ack;
    quic::Duration finish_to_registration;
    std::optional<quic::Duration> registration_to_initial_data;
    std::optional<quic::Duration> registration_to_initial_fin;
    TransmissionObservation transmission;
};
std::string debug_form(const WorstAcknowledged& worst);

struct TransmissionSummary {
    std::uint64_t registered = 0;
    std::uint64_t unavailable_at_registration = 0;
    std::uint64_t busy = 0;
    std::uint64_t generation_exhausted = 0;
    std::uint64_t zero_rtt_rejected_at_registration = 0;
    std::uint64_t missing_snapshot = 0;
    std::uint64_t censored = 0;
    std::uint64_t data_already_transmitted = 0;
    std::uint64_t fin_already_transmitted = 0;
    std::uint64_t data_completion_unobserved = 0;
    std::uint64_t fin_completion_unobserved = 0;
    std::uint64_t recovery_pending_at_registration = 0;
    std::uint64_t zero_rtt_replayed = 0;
    std::uint64_t zero_rtt_rejected_censored = 0;
    std::uint64_t invalid_clock = 0;
    std::uint64_t retransmission_frames_since_registration = 0;
    std::uint64_t retransmission_bytes_since_registration = 0;
    std::uint64_t retransmission_fins_since_registration = 0;
    std::uint64_t congestion_refusals_with_unsent_data = 0;
    std::uint64_t pacing_refusals_with_unsent_data = 0;
    Distribution unsent_bytes_at_registration;
    Distribution in_flight_bytes_at_registration;
    Distribution congestion_window_bytes_at_registration;
    Distribution rtt_micros_at_registration;
    Distribution registration_to_initial_data_micros;
    Distribution registration_to_initial_fin_micros;
    Distribution registration_to_first_refusal_micros;
    Distribution registration_to_last_refusal_micros;
    std::optional<WorstAcknowledged> worst_acknowledged_sample;
    bool overflowed = false;
};

// The QUIC layer's registration number of a followed stream, or why it
// refused one.
using StreamRegistration = std::expected<std::uint64_t, RegistrationRefusal>;

// What the observer knows of the stream it closes.
struct FollowedStreamRecord {
    std::uint64_t stream_id = 0;
    quic::Instant finished_at;
    StreamRegistration registration;
    // The stream carries a packet-path trace.
    bool traced = false;
};

// Folds the closed stream into `summary`: a refused registration counts
// under its reason; a registered one takes its record from `connection`.
void record_transmission_observation(TransmissionSummary& summary, const quic::driver::QuicConnectionHandle& connection,
                                     const FollowedStreamRecord& stream, RecoveryOutcome outcome, quic::Instant now);

// The same fold with the record already taken (none: it was missing).
void fold_transmission_observation(TransmissionSummary& summary, std::uint64_t stable_connection_id,
                                   const FollowedStreamRecord& stream, RecoveryOutcome outcome, quic::Instant now,
                                   const std::optional<TransmissionObservation>& observation);

// The summary as one INFO event of kTransmissionTarget.
void emit_transmission_summary(const TransmissionSummary& summary, std::uint64_t stable_connection_id);

}  // namespace korvane::relay::transport
