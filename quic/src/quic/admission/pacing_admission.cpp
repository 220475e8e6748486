#include "quic/admission/pacing_admission.hpp"

#include <algorithm>

#include "quic/streams/saturating_counter.hpp"

namespace korvane::quic {
namespace {

std::uint64_t room(std::uint64_t quantum, std::uint64_t account) {
    return quantum > account ? quantum - account : 0;
}

}  // namespace

std::string_view stream_admission_error_text(StreamAdmissionError error) {
    switch (error) {
        case StreamAdmissionError::Closed: return "connection is closed";
        case StreamAdmissionError::DataBeforeActivation:
            return "stream data was accepted before pacing admission activation";
    }
    return "connection is closed";
}

void PacingAdmission::bump(std::uint64_t& counter, std::uint64_t by) {
    streams::add_saturating_flagged(counter, by, figures_.counter_overflowed);
}

void PacingAdmission::fault(AccountingFault kind) {
    state_ = AdmissionState::Faulted;
    if (figures_.accounting_fault == AccountingFault::None) {
        figures_.accounting_fault = kind;
    }
}

std::expected<void, StreamAdmissionError> PacingAdmission::activate(bool closed, std::uint64_t data_sent,
                                                                    std::uint64_t quantum) {
    if (closed) {
        return std::unexpected(StreamAdmissionError::Closed);
    }
    if (state_ == AdmissionState::Inactive) {
        if (data_sent != 0) {
            return std::unexpected(StreamAdmissionError::DataBeforeActivation);
        }
        state_ = AdmissionState::Active;
        figures_ = SendAdmissionSnapshot{};
        figures_.pacing_quantum_bytes = quantum;
        closed_ = false;
    }
    return {};
}

std::optional<SendAdmissionSnapshot> PacingAdmission::snapshot(std::uint64_t quantum) const {
    if (state_ == AdmissionState::Inactive) {
        return std::nullopt;
    }
    SendAdmissionSnapshot s = figures_;
    s.state = state_;
    s.pacing_quantum_bytes = quantum;
    return s;
}

std::optional<TransportError> PacingAdmission::accounting_error(bool connection_open) const {
    if (!connection_open || state_ == AdmissionState::Inactive || figures_.accounting_fault == AccountingFault::None) {
        return std::nullopt;
    }
    return TransportError{TransportErrorCode::INTERNAL_ERROR, std::nullopt,
                          figures_.accounting_fault == AccountingFault::Overflow
                              ? "never-first-packetized stream accounting overflow"
                              : "never-first-packetized stream accounting underflow"};
}

std::optional<TransportError> PacingAdmission::refresh_quantum(bool connection_open, std::uint64_t quantum) {
    std::optional<TransportError> fault = accounting_error(connection_open);
    if (state_ != AdmissionState::Inactive) {
        figures_.pacing_quantum_bytes = quantum;
    }
    return fault;
}

std::uint64_t PacingAdmission::credit(std::uint64_t connection_limit) const {
    return std::min(room(figures_.pacing_quantum_bytes, figures_.never_first_packetized_stream_bytes),
                    connection_limit);
}

std::optional<std::uint64_t> PacingAdmission::admission_step(streams::BlockedWriterIndex& index,
                                                             std::uint64_t connection_limit,
                                                             streams::AdmissionStreams& streams) {
    if (!has_admissible(connection_limit, index)) {
        return std::nullopt;
    }
    const std::uint64_t id = *index.pop_head();
    bump(figures_.blocked_writer_index_pops);
    if (streams.unblock(id) == true) {
        // Stays a member, unqueued, until its writer writes again.
        bump(figures_.indexed_writable_events);
        return id;
    }
    index.remove(id);
    return std::nullopt;
}

bool PacingAdmission::has_admissible(std::uint64_t connection_limit, const streams::BlockedWriterIndex& index) const {
    return state_ == AdmissionState::Active && credit(connection_limit) != 0 && !index.queue_empty();
}

void PacingAdmission::close(streams::BlockedWriterIndex& index) {
    if (state_ == AdmissionState::Inactive) {
        return;
    }
    if (!closed_) {
        if (state_ == AdmissionState::Active) {
            bump(figures_.discarded_never_packetized_stream_bytes, figures_.never_first_packetized_stream_bytes);
            figures_.never_first_packetized_stream_bytes = 0;
        }
        closed_ = true;
    }
    index.clear();
}

std::uint64_t PacingAdmission::write_limit(std::uint64_t connection_limit) const {
    switch (state_) {
        case AdmissionState::Inactive: return connection_limit;
        case AdmissionState::Active: return credit(connection_limit);
        case AdmissionState::Faulted: return 0;
    }
    return 0;
}

void PacingAdmission::on_write_refused(const streams::WriteRefusal& refusal) {
    if (state_ == AdmissionState::Inactive) {
        return;
    }
    if (refusal.peer_credit_exhausted) {
        bump(figures_.peer_connection_credit_blocked_writes);
    }
    if (refusal.send_window_full) {
        bump(figures_.local_send_window_blocked_writes);
    }
    if (refusal.connection_limit != 0) {
        bump(figures_.pacing_budget_limited_writes);
        bump(figures_.pacing_budget_blocked_writes);
    }
}

void PacingAdmission::on_write_accepted(std::uint64_t accepted, std::uint64_t limit, std::uint64_t connection_limit) {
    if (state_ == AdmissionState::Inactive) {
        return;
    }
    if (state_ == AdmissionState::Active) {
        std::uint64_t& account = figures_.never_first_packetized_stream_bytes;
        if (__builtin_add_overflow(account, accepted, &account)) {
            fault(AccountingFault::Overflow);  // the wrapped value stays
        } else {
            figures_.peak_never_first_packetized_stream_bytes =
                std::max(figures_.peak_never_first_packetized_stream_bytes, account);
        }
    } else {
        fault(AccountingFault::Overflow);
    }
    if (limit < connection_limit && accepted == limit) {
        bump(figures_.pacing_budget_limited_writes);
    }
}

void PacingAdmission::note_first_packetized(std::uint64_t bytes) {
    settle(bytes, figures_.first_packetized_stream_bytes);
}

void PacingAdmission::write_off_never_packetized(std::uint64_t bytes) {
    settle(bytes, figures_.discarded_never_packetized_stream_bytes);
}

void PacingAdmission::settle(std::uint64_t bytes, std::uint64_t& outcome) {
    if (state_ == AdmissionState::Inactive || closed_) {
        return;
    }
    std::uint64_t& account = figures_.never_first_packetized_stream_bytes;
    if (state_ == AdmissionState::Active && account >= bytes) {
        account -= bytes;
    } else {
        fault(AccountingFault::Underflow);
    }
    bump(outcome, bytes);
}

}  // namespace korvane::quic
