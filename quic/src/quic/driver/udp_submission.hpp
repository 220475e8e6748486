// The UDP submission record of one connection: a diagnostic account of how
// the socket absorbed what the engine produced (how much was generated, how
// much the socket accepted and how soon, how often it refused or failed,
// what was thrown away). The connection driver keeps it for connections
// whose congestion controller paces by rate and that started while debug
// events of its target were enabled; it never changes what is sent. It is
// emitted once, as the event "UDP submission residence", when the
// connection's shared state is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quic/driver/pending_transmit.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {
class QuicConnection;
}

namespace korvane::quic::driver {

inline constexpr std::string_view kUdpSubmissionTarget = "vaskel::connection::udp_submission";

// Every counter adds with saturation.
struct UdpSubmissionRecord {
    // Filled in by the release of the connection's last handle.
    std::optional<std::uint64_t> stable_connection_id;
    // The drive poll's clock reading when the transmit now in flight was
    // produced; none while no transmit is in flight.
    std::optional<Instant> generated_at;
    std::uint64_t generated_transmits = 0;
    std::uint64_t generated_bytes = 0;
    std::uint64_t accepted_bytes = 0;
    std::uint64_t accepted_datagrams = 0;
    std::uint64_t first_accepted_transmits = 0;
    std::uint64_t first_accept_from_drive_poll_total_us = 0;
    std::uint64_t first_accept_from_drive_poll_max_us = 0;
    std::uint64_t fully_accepted_transmits = 0;
    std::uint64_t full_accept_from_drive_poll_total_us = 0;
    std::uint64_t full_accept_from_drive_poll_max_us = 0;
    std::uint64_t partial_accepts = 0;
    std::uint64_t writable_pending = 0;
    std::uint64_t would_block = 0;
    std::uint64_t send_error_discarded_transmits = 0;
    std::uint64_t send_error_discarded_bytes = 0;
    std::uint64_t send_error_partially_accepted_transmits = 0;
    std::uint64_t retired_buffered_transmits = 0;
    std::uint64_t retired_buffered_bytes = 0;
    std::uint64_t retired_partially_accepted_transmits = 0;

    // The engine produced a transmit of `size` bytes in the drive poll
    // that read the clock at `drive_poll_now`.
    void note_transmit_generated(Instant drive_poll_now, std::size_t size);
    // A writability check answered pending.
    void note_writable_pending();
    // The socket refused a submission with would-block.
    void note_would_block();
    // The socket accepted `bytes` (`datagrams` datagrams) of `transmit`,
    // whose accepted offset is still the one before this acceptance; `now`
    // is a fresh clock reading.
    void note_submission_accepted(const PendingTransmit& transmit, std::uint64_t bytes, std::uint64_t datagrams,
                                  Instant now);
    // `transmit` was given up after a socket error.
    void note_transmit_discarded(const PendingTransmit& transmit);
    // `transmit` was still pending when the connection was retired.
    void note_transmit_retired(const PendingTransmit& transmit);
};

// A record for `connection` when debug events of kUdpSubmissionTarget are
// enabled now and its congestion controller reports a pacing rate; none
// otherwise, for the connection's whole life.
std::optional<UdpSubmissionRecord> new_submission_record(const QuicConnection& connection);

// Emits "UDP submission residence" when debug events of its target are
// enabled.
void emit_submission_record(const UdpSubmissionRecord& record);

}  // namespace korvane::quic::driver
