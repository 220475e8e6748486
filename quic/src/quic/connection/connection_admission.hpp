// The connection-level operations of pacing admission and of the stream
// completion registration, over a connection and the stream hooks it
// installs in its stream table. The connection driver calls them under the
// connection lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quic/admission/engine_stream_hooks.hpp"
#include "quic/connection/quic_connection.hpp"

namespace korvane::quic {

// The quantum from the current path: its MTU, its controller's window and
// pacing rate, its RTT and its pacing model.
std::uint64_t connection_pacing_quantum(const QuicConnection& conn);

std::expected<void, StreamAdmissionError> pacing_admission_state(QuicConnection& conn, EngineStreamHooks& hooks);
std::optional<SendAdmissionSnapshot> compute_send_admission_snapshot(const QuicConnection& conn,
                                                                     const EngineStreamHooks& hooks);
// Ends the connection on an accounting fault, else refreshes the quantum.
void refresh_admission_quantum(QuicConnection& conn, EngineStreamHooks& hooks);
// Only the first half: ends the connection on an accounting fault.
void end_on_accounting_fault(QuicConnection& conn, EngineStreamHooks& hooks);
// A writer refused for pacing credit alone waits, and the pacer holds
// sending back: by its rate, or until a refill instant still ahead.
bool awaiting_pacing_admission(const QuicConnection& conn, const EngineStreamHooks& hooks);
void advance_pacing_clock(QuicConnection& conn, EngineStreamHooks& hooks, Instant now);
std::optional<std::uint64_t> admit_pending_stream_data(QuicConnection& conn, EngineStreamHooks& hooks,
                                                       streams::AdmissionStreams& streams);
bool has_admissible_stream_data(QuicConnection& conn, EngineStreamHooks& hooks);
void release_blocked_writer(QuicConnection& conn, EngineStreamHooks& hooks, streams::AdmissionStreams& streams,
                            Instant now, StreamId id);
void forget_admitted_writer(QuicConnection& conn, EngineStreamHooks& hooks, Instant now, StreamId id);
// The close step's share: unsent bytes written off, blocked writers dropped.
void close_pending_admission(QuicConnection& conn, EngineStreamHooks& hooks);

std::expected<std::uint64_t, streams::CompletionRegistrationError> register_quic_stream_completion(
    QuicConnection& conn, EngineStreamHooks& hooks, StreamId id, Instant now);
// A Data-space datagram of `attempted_bytes` held back by congestion
// control, or by the pacer until `pacing_deadline`.
void note_held_back_datagram(QuicConnection& conn, EngineStreamHooks& hooks, streams::RefusalKind kind, Instant now,
                             std::uint64_t attempted_bytes, std::optional<Instant> pacing_deadline);

}  // namespace korvane::quic
