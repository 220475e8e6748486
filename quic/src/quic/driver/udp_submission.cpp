/*
 * Keeps the running account of one connection's transmits and turns it into a single debug event.
 * A transmit opens with note_transmit_generated, which stamps generated_at. Acceptances are then
 * timed against that stamp until the transmit is fully accepted, discarded or retired, and each of
 * those endings clears it. One stamp serves the whole record, so the calls must follow one
 * transmit at a time. The record exists only if new_submission_record grants it.
 */
#include "quic/driver/udp_submission.hpp"

#include <algorithm>
#include <vector>

#include "platform/logging/logger.hpp"
#include "quic/connection/connection_counters.hpp"
#include "quic/connection/quic_connection.hpp"

namespace korvane::quic::driver {

namespace logging = platform::logging;

namespace {

// The enabled check of the record's own target, asked once per connection.
const logging::TargetInterest kSubmissionInterest{kUdpSubmissionTarget};

std::uint64_t micros_between(Instant from, Instant to) {
    return to.saturating_since(from).as_micros();
}

}  // namespace

void UdpSubmissionRecord::note_transmit_generated(Instant drive_poll_now, std::size_t size) {
    generated_at = drive_poll_now;
    saturating_add(generated_transmits, 1);
    saturating_add(generated_bytes, size);
}

void UdpSubmissionRecord::note_writable_pending() {
    saturating_add(writable_pending, 1);
}

void UdpSubmissionRecord::note_would_block() {
    saturating_add(would_block, 1);
}

// Must be called before the caller advances accepted_offset, since both tests below read the state
// from before this acceptance. With 3000 bytes unsent at offset 0, accepting 1200 counts as a
// first and a partial accept; accepting the other 1800 at offset 1200 counts as a full one. If all
// 3000 go at once, the same call counts first and full, with the same elapsed time.
void UdpSubmissionRecord::note_submission_accepted(const PendingTransmit& transmit, std::uint64_t bytes,
                                                   std::uint64_t datagrams, Instant now) {
    saturating_add(accepted_bytes, bytes);
    saturating_add(accepted_datagrams, datagrams);
    // Bytes and datagrams are counted even without a stamp; the timing and the per-transmit
    // counters need one and are skipped.
    if (!generated_at) return;
    const std::uint64_t elapsed = micros_between(*generated_at, now);
    if (transmit.accepted_offset == 0) {
        saturating_add(first_accepted_transmits, 1);
        saturating_add(first_accept_from_drive_poll_total_us, elapsed);
        first_accept_from_drive_poll_max_us = std::max(first_accept_from_drive_poll_max_us, elapsed);
    }
    if (bytes >= transmit.unsent()) {
        saturating_add(fully_accepted_transmits, 1);
        saturating_add(full_accept_from_drive_poll_total_us, elapsed);
        full_accept_from_drive_poll_max_us = std::max(full_accept_from_drive_poll_max_us, elapsed);
        // The stamp stays after a partial accept, so the later full accept is timed from the
        // original drive poll.
        generated_at.reset();
    } else {
        saturating_add(partial_accepts, 1);
    }
}

void UdpSubmissionRecord::note_transmit_discarded(const PendingTransmit& transmit) {
    saturating_add(send_error_discarded_transmits, 1);
    // Just the unsent rest is added, because the part the socket took is already in
    // accepted_bytes.
    saturating_add(send_error_discarded_bytes, transmit.unsent());
    if (transmit.accepted_offset > 0) saturating_add(send_error_partially_accepted_transmits, 1);
    generated_at.reset();
}

void UdpSubmissionRecord::note_transmit_retired(const PendingTransmit& transmit) {
    saturating_add(retired_buffered_transmits, 1);
    saturating_add(retired_buffered_bytes, transmit.unsent());
    if (transmit.accepted_offset > 0) saturating_add(retired_partially_accepted_transmits, 1);
    generated_at.reset();
}

// The answer is fixed when the connection starts: enabling debug events later creates no record
// for it.
std::optional<UdpSubmissionRecord> new_submission_record(const QuicConnection& connection) {
    if (!kSubmissionInterest.enabled(logging::Level::debug)) return std::nullopt;
    if (!connection.path().controller->pacing_rate()) return std::nullopt;
    return UdpSubmissionRecord{};
}

void emit_submission_record(const UdpSubmissionRecord& r) {
    // Asked again because logging may have been turned off since the record was made.
    if (!kSubmissionInterest.enabled(logging::Level::debug)) return;
    std::vector<logging::Field> fields;
    // Room for the 19 counters below and the optional connection id.
    fields.reserve(20);
    if (r.stable_connection_id) fields.push_back(logging::field("stable_connection_id", *r.stable_connection_id));
    const std::pair<std::string_view, std::uint64_t> counters[] = {
        {"generated_transmits", r.generated_transmits},
        {"generated_bytes", r.generated_bytes},
        {"accepted_bytes", r.accepted_bytes},
        {"accepted_datagrams", r.accepted_datagrams},
        {"first_accepted_transmits", r.first_accepted_transmits},
        {"first_accept_from_drive_poll_total_us", r.first_accept_from_drive_poll_total_us},
        {"first_accept_from_drive_poll_max_us", r.first_accept_from_drive_poll_max_us},
        {"fully_accepted_transmits", r.fully_accepted_transmits},
        {"full_accept_from_drive_poll_total_us", r.full_accept_from_drive_poll_total_us},
        {"full_accept_from_drive_poll_max_us", r.full_accept_from_drive_poll_max_us},
        {"partial_accepts", r.partial_accepts},
        {"writable_pending", r.writable_pending},
        {"would_block", r.would_block},
        {"send_error_discarded_transmits", r.send_error_discarded_transmits},
        {"send_error_discarded_bytes", r.send_error_discarded_bytes},
        {"send_error_partially_accepted_transmits", r.send_error_partially_accepted_transmits},
        {"retired_buffered_transmits", r.retired_buffered_transmits},
        {"retired_buffered_bytes", r.retired_buffered_bytes},
        {"retired_partially_accepted_transmits", r.retired_partially_accepted_transmits},
    };
    for (const auto& [name, value] : counters)
        fields.push_back(logging::field(name, value));
    logging::dispatch(
        logging::Event{kUdpSubmissionTarget, logging::Level::debug, "UDP submission residence", std::move(fields)});
}

}  // namespace korvane::quic::driver
