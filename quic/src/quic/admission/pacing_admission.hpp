// Pacing admission of one connection: the stream bytes writers handed over
// but that never went into a packet may not exceed the pacing quantum.
// Writers refused for want of credit wait in the blocked-writer index and
// are admitted one at a time, in order, as credit returns. Off until the
// layer above switches it on before any stream data is written; its
// counters are what the relay layer reports about unsent stream data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quic/errors/transport_error.hpp"
#include "quic/streams/blocked_writers.hpp"
#include "quic/streams/stream_hooks.hpp"

namespace korvane::quic {

enum class StreamAdmissionError : std::uint8_t { Closed, DataBeforeActivation };

std::string_view stream_admission_error_text(StreamAdmissionError error);

enum class AdmissionState : std::uint8_t { Inactive, Active, Faulted };
enum class AccountingFault : std::uint8_t { None, Overflow, Underflow };

// Reported under the record name `UnsentAdmissionStats`; fields in order.
struct SendAdmissionSnapshot {
    AdmissionState state = AdmissionState::Active;
    std::uint64_t never_first_packetized_stream_bytes = 0;
    std::uint64_t peak_never_first_packetized_stream_bytes = 0;
    std::uint64_t pacing_quantum_bytes = 0;
    std::uint64_t pacing_budget_limited_writes = 0;
    std::uint64_t pacing_budget_blocked_writes = 0;
    std::uint64_t peer_connection_credit_blocked_writes = 0;
    std::uint64_t local_send_window_blocked_writes = 0;
    std::uint64_t first_packetized_stream_bytes = 0;
    std::uint64_t discarded_never_packetized_stream_bytes = 0;
    std::uint64_t blocked_writer_index_pops = 0;
    std::uint64_t indexed_writable_events = 0;
    bool counter_overflowed = false;
    AccountingFault accounting_fault = AccountingFault::None;
    friend bool operator==(const SendAdmissionSnapshot&, const SendAdmissionSnapshot&) = default;
};

class PacingAdmission final : public streams::StreamHooks {
public:
    // Switches admission on; `closed` is the connection being Closing or
    // later, `data_sent` the stream bytes accepted so far. On success the
    // caller sets the pacing model's admission mode.
    std::expected<void, StreamAdmissionError> activate(bool closed, std::uint64_t data_sent, std::uint64_t quantum);

    // None while Inactive; `quantum` is computed afresh by the caller.
    std::optional<SendAdmissionSnapshot> snapshot(std::uint64_t quantum) const;

    // The error that ends an open connection (Handshaking or Established)
    // once the account over- or underflowed.
    std::optional<TransportError> accounting_error(bool connection_open) const;

    // The fault check, then the new quantum. A returned error must end the
    // connection at once; `connection_open` is Handshaking or Established.
    std::optional<TransportError> refresh_quantum(bool connection_open, std::uint64_t quantum);

    // min(quantum room, `connection_limit`).
    std::uint64_t credit(std::uint64_t connection_limit) const;

    // One admission step over `index`: the stream handed back to its
    // writer, if any.
    std::optional<std::uint64_t> admission_step(streams::BlockedWriterIndex& index, std::uint64_t connection_limit,
                                                streams::AdmissionStreams& streams);

    bool has_admissible(std::uint64_t connection_limit, const streams::BlockedWriterIndex& index) const;

    // The connection closed: unsent bytes are written off once; the index
    // is emptied.
    void close(streams::BlockedWriterIndex& index);

    AdmissionState state() const { return state_; }
    bool closed() const { return closed_; }
    std::uint64_t account() const { return figures_.never_first_packetized_stream_bytes; }

    // --- the stream layer's hooks --------------------------------------------
    bool admission_in_force() const override { return state_ != AdmissionState::Inactive; }
    std::uint64_t write_limit(std::uint64_t connection_limit) const override;
    void on_write_refused(const streams::WriteRefusal& refusal) override;
    void on_write_accepted(std::uint64_t accepted, std::uint64_t limit, std::uint64_t connection_limit) override;
    void note_first_packetized(std::uint64_t bytes) override;
    void write_off_never_packetized(std::uint64_t bytes) override;

private:
    void bump(std::uint64_t& counter, std::uint64_t by = 1);
    void fault(AccountingFault kind);
    // Takes `bytes` out of the account and adds them to `outcome`.
    void settle(std::uint64_t bytes, std::uint64_t& outcome);

    AdmissionState state_ = AdmissionState::Inactive;
    bool closed_ = false;
    SendAdmissionSnapshot figures_;
};

}  // namespace korvane::quic
