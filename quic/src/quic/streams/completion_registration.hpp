// The observation of one finished send stream per connection, for the relay
// transport: when the data written before the observation began had all
// gone into packets, when the FIN went out, what was sent again, and how
// often congestion control or the pacer held a datagram back while that
// data still waited. The observer registers a finished stream and later
// takes the record out by its registration number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quic/frame/stream_id.hpp"
#include "quic/streams/stream_table.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic::streams {

// Numbered as the driver reports them; the driver's own 0-RTT-rejected
// kind follows as 3.
enum class CompletionRegistrationError : std::uint8_t { Busy = 0, Unavailable = 1, GenerationExhausted = 2 };

std::string_view completion_registration_error_text(CompletionRegistrationError error);

struct RefusalSample {
    Instant at;
    std::uint64_t accepted_unacknowledged_stream_bytes = 0;
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t congestion_window = 0;
    std::uint64_t attempted_bytes = 0;              // the datagram held back
    std::uint64_t model_rate_bytes_per_second = 0;  // 0 without a controller rate
    std::optional<Instant> pacing_deadline;         // pacing refusals only
    friend bool operator==(const RefusalSample&, const RefusalSample&) = default;
};

enum class RefusalKind : std::uint8_t { Congestion, Pacing };

// What the observer takes out.
struct CompletionRecord {
    Instant registered_at;
    Duration rtt_at_registration;
    std::optional<Instant> initial_data_completed_at;
    std::optional<Instant> initial_fin_completed_at;
    std::optional<Instant> first_refusal_at;
    std::optional<Instant> last_refusal_at;
    std::optional<RefusalSample> first_congestion_refusal;
    std::optional<RefusalSample> last_congestion_refusal;
    std::optional<RefusalSample> first_pacing_refusal;
    std::optional<RefusalSample> last_pacing_refusal;
    std::uint64_t unsent_bytes_at_registration = 0;
    std::uint64_t accepted_unacknowledged_stream_bytes_at_registration = 0;
    std::uint64_t bytes_in_flight_at_registration = 0;
    std::uint64_t congestion_window_at_registration = 0;
    std::uint64_t retransmission_frames_since_registration = 0;
    std::uint64_t retransmission_bytes_since_registration = 0;
    std::uint64_t retransmission_fins_since_registration = 0;
    std::uint64_t congestion_refusals_with_unsent_data = 0;
    std::uint64_t pacing_refusals_with_unsent_data = 0;
    bool data_already_transmitted = false;
    bool fin_already_transmitted = false;
    bool recovery_pending_at_registration = false;
    bool overflowed = false;
    bool zero_rtt_replayed = false;
    bool censored = false;
    bool clock_reversed = false;
    friend bool operator==(const CompletionRecord&, const CompletionRecord&) = default;
};

// The connection and path figures at registration.
struct RegistrationFigures {
    std::uint64_t unacked_data = 0;
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t congestion_window = 0;
    Duration rtt;  // smoothed, else latest
};

class CompletionRegistration {
public:
    CompletionRegistration() = default;
    // Resumes the generation counter at `generation` (the last one issued).
    explicit CompletionRegistration(std::uint64_t generation) : generation_(generation) {}

    // `half` is the stream's send record, null when it has none.
    std::expected<std::uint64_t, CompletionRegistrationError> register_stream(StreamId id, Instant now,
                                                                              const SendHalf* half,
                                                                              const RegistrationFigures& figures);
    // The record of the active registration `generation`; ends it.
    std::optional<CompletionRecord> take_completion_record(std::uint64_t generation);

    // At the start of every transmit poll.
    void on_transmit_poll(Instant now);
    // Whether STREAM frames of `id` are observed now.
    bool observes(StreamId id) const;
    // A STREAM frame [start, end) of the observed stream; `mark` is the
    // stream's max(unsent, highest sent) before it.
    void on_stream_frame(std::uint64_t start, std::uint64_t end, bool fin, std::uint64_t mark);
    // A Data-space datagram held back; `stream_alive` says the observed
    // stream still has a send record that is not reset.
    void on_refusal(RefusalKind kind, const RefusalSample& sample, bool stream_alive);
    void on_zero_rtt_replay();
    void on_zero_rtt_rejected();

    bool active() const { return last_transmit_at_.has_value(); }
    std::optional<StreamId> stream() const { return active() ? std::optional{stream_} : std::nullopt; }
    std::uint64_t generation() const { return generation_; }
    const CompletionRecord& record() const { return record_; }

private:
    void bump(std::uint64_t& counter, std::uint64_t by = 1);

    std::optional<Instant> last_transmit_at_;
    CompletionRecord record_;
    std::uint64_t generation_ = 0;
    StreamId stream_;
    std::uint64_t offset_at_registration_ = 0;
    std::uint64_t highest_packetized_ = 0;
    bool fin_packetized_ = false;
};

}  // namespace korvane::quic::streams
