/*
 * Watches one stream at a time through the rest of its sending and gathers what happens in a
 * CompletionRecord. register_stream snapshots the send state and issues a generation number, the
 * poll, frame and refusal callbacks then update the record, and take_completion_record hands it
 * out and frees the slot. last_transmit_at_ both marks a registration as active and supplies the
 * time given to completed data and FIN, so on_transmit_poll has to run before the frames of its
 * poll are reported.
 */
#include "quic/streams/completion_registration.hpp"

#include <algorithm>

#include "quic/streams/saturating_counter.hpp"

namespace korvane::quic::streams {

std::string_view completion_registration_error_text(CompletionRegistrationError error) {
    switch (error) {
        case CompletionRegistrationError::Busy: return "a stream completion is already registered";
        case CompletionRegistrationError::Unavailable: return "the stream is not finished";
        case CompletionRegistrationError::GenerationExhausted: return "completion registrations exhausted";
    }
    return "completion registrations exhausted";
}

// One overflowed flag serves all counters of a record: when set, it says that some count is pinned
// at its maximum, but not which.
void CompletionRegistration::bump(std::uint64_t& counter, std::uint64_t by) {
    streams::add_saturating_flagged(counter, by, record_.overflowed);
}

std::expected<std::uint64_t, CompletionRegistrationError> CompletionRegistration::register_stream(
    StreamId id, Instant now, const SendHalf* half, const RegistrationFigures& figures) {
    if (active()) {
        return std::unexpected(CompletionRegistrationError::Busy);
    }
    if (half == nullptr || half->state != SendHalf::State::DataSent) {
        return std::unexpected(CompletionRegistrationError::Unavailable);
    }
    // Refusing here keeps the increment below from wrapping to 0 and issuing numbers that earlier
    // registrations already used.
    if (generation_ == UINT64_MAX) {
        return std::unexpected(CompletionRegistrationError::GenerationExhausted);
    }
    ++generation_;
    const StreamSendBuffer& buffer = half->buffer;
    // The end of what was ever sent, which lies above unsent() after a rewind. With offset 1000,
    // unsent 600 and highest sent 800, the mark is 800, 200 bytes count as unsent, and recovery is
    // pending because 600 < 800.
    const std::uint64_t mark = std::max(buffer.unsent(), buffer.max_sent());
    record_ = CompletionRecord{};
    record_.registered_at = now;
    record_.rtt_at_registration = figures.rtt;
    record_.unsent_bytes_at_registration = buffer.offset() > mark ? buffer.offset() - mark : 0;
    record_.accepted_unacknowledged_stream_bytes_at_registration = figures.unacked_data;
    record_.bytes_in_flight_at_registration = figures.bytes_in_flight;
    record_.congestion_window_at_registration = figures.congestion_window;
    record_.data_already_transmitted = mark >= buffer.offset();
    record_.fin_already_transmitted = half->fin_sent;
    record_.recovery_pending_at_registration =
        buffer.has_retransmits() || buffer.unsent() < buffer.max_sent() || (half->fin_pending && half->fin_sent);
    stream_ = id;
    offset_at_registration_ = buffer.offset();
    highest_packetized_ = mark;
    fin_packetized_ = half->fin_sent;
    last_transmit_at_ = now;
    return generation_;
}

std::optional<CompletionRecord> CompletionRegistration::take_completion_record(std::uint64_t generation) {
    // A stale number gets nothing and leaves the current registration running.
    if (!active() || generation != generation_) {
        return std::nullopt;
    }
    // Ends the registration; record_ and generation_ keep their values until the next
    // register_stream.
    last_transmit_at_.reset();
    return record_;
}

void CompletionRegistration::on_transmit_poll(Instant now) {
    if (!active() || record_.censored) {
        return;
    }
    if (now < *last_transmit_at_) {
        record_.clock_reversed = true;
    }
    last_transmit_at_ = now;
}

bool CompletionRegistration::observes(StreamId id) const {
    return active() && !record_.censored && stream_ == id;
}

// Has no check of its own that the stream is observed; observes() answers that and must be asked
// first.
void CompletionRegistration::on_stream_frame(std::uint64_t start, std::uint64_t end, bool fin, std::uint64_t mark) {
    // The part of the frame below the highest byte sent so far is a retransmission. With 800 sent,
    // a frame [700, 900) overlaps by 100 bytes and moves highest_packetized_ to 900.
    const std::uint64_t sent_before = std::min(std::max(highest_packetized_, mark), end);
    const std::uint64_t overlap = sent_before > start ? sent_before - start : 0;
    const bool refin = fin && fin_packetized_;
    if (overlap > 0 || refin) {
        bump(record_.retransmission_frames_since_registration);
    }
    bump(record_.retransmission_bytes_since_registration, overlap);
    if (refin) {
        bump(record_.retransmission_fins_since_registration);
    }
    highest_packetized_ = std::max(highest_packetized_, end);
    // Set once, by the frame that brings the sent bytes up to the offset at registration. Data
    // that had all been sent by then gets no time, only data_already_transmitted.
    if (!record_.data_already_transmitted && !record_.initial_data_completed_at &&
        highest_packetized_ >= offset_at_registration_ && !record_.clock_reversed) {
        record_.initial_data_completed_at = last_transmit_at_;
    }
    if (fin && !fin_packetized_ && !record_.clock_reversed) {
        record_.initial_fin_completed_at = last_transmit_at_;
    }
    fin_packetized_ |= fin;
}

void CompletionRegistration::on_refusal(RefusalKind kind, const RefusalSample& sample, bool stream_alive) {
    // A refusal counts only while bytes written before registration have yet to be sent for the
    // first time.
    if (!active() || record_.censored || record_.clock_reversed || highest_packetized_ >= offset_at_registration_ ||
        !stream_alive) {
        return;
    }
    const bool congestion = kind == RefusalKind::Congestion;
    bump(congestion ? record_.congestion_refusals_with_unsent_data : record_.pacing_refusals_with_unsent_data);
    auto& first = congestion ? record_.first_congestion_refusal : record_.first_pacing_refusal;
    auto& last = congestion ? record_.last_congestion_refusal : record_.last_pacing_refusal;
    if (!first) {
        first = sample;
    }
    last = sample;
    if (!record_.first_refusal_at) {
        record_.first_refusal_at = sample.at;
    }
    record_.last_refusal_at = sample.at;
}

void CompletionRegistration::on_zero_rtt_replay() {
    if (active()) {
        record_.zero_rtt_replayed = true;
    }
}

void CompletionRegistration::on_zero_rtt_rejected() {
    if (active()) {
        // Freezes the record: polls, frames and refusals are ignored from here on, but the slot
        // stays busy until the record is taken.
        record_.censored = true;
    }
}

}  // namespace korvane::quic::streams
