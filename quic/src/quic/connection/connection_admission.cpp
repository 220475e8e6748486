/*
 * Ties the path figures, stream table and pacer of a connection to the admission state kept in its
 * stream hooks. The path's window, RTT, MTU and pacing rate are folded into one quantum, which is
 * handed to the admission object on activation, on snapshots and on refresh. Operations that
 * change the pacer or the blocked-writer index do so first and refresh the quantum last, so that
 * it reflects the new state. A refresh can end the connection, so code that goes on to use the
 * streams tests for closure after it, not before. Nothing is stored here; the state lives in the
 * connection and the hooks.
 */
#include "quic/connection/connection_admission.hpp"

#include "quic/admission/pacing_quantum.hpp"

namespace korvane::quic {
namespace {

bool connection_open(const QuicConnection& conn) {
    return conn.is_handshaking() || conn.is_established();
}

PacingHint controller_hint(const QuicConnection& conn) {
    // A rate of zero is treated like an absent one, so the quantum computation gets a rate hint
    // only when there is a nonzero rate to work with.
    if (const congestion::PacingRate rate = conn.path().controller->pacing_rate(); rate && *rate != 0) {
        return PacingRateHint{*rate};
    }
    return std::monostate{};
}

}  // namespace

std::uint64_t connection_pacing_quantum(const QuicConnection& conn) {
    const PathRecord& path = conn.path();
    return compute_pacing_quantum(QuantumInputs{path.mtu(), path.controller->window(), controller_hint(conn),
                                                path.rtt.smoothed(), path.rtt.latest(), pacing_model_view(path.pacer)});
}

std::expected<void, StreamAdmissionError> pacing_admission_state(QuicConnection& conn, EngineStreamHooks& hooks) {
    auto result =
        hooks.admission().activate(conn.is_closed(), conn.streams().data_sent(), connection_pacing_quantum(conn));
    // The pacer is switched over only after activation succeeded. On an error it keeps its former
    // mode and the caller receives the error unchanged.
    if (result) {
        conn.path().pacer.set_admission_active(true);
    }
    return result;
}

std::optional<SendAdmissionSnapshot> compute_send_admission_snapshot(const QuicConnection& conn,
                                                                     const EngineStreamHooks& hooks) {
    if (!hooks.admission().admission_in_force()) {
        return std::nullopt;
    }
    return hooks.admission().snapshot(connection_pacing_quantum(conn));
}

void refresh_admission_quantum(QuicConnection& conn, EngineStreamHooks& hooks) {
    // Without admission in force the path is not consulted and zero is passed. The call below is
    // still made, because it is also what reports an accounting fault.
    const std::uint64_t quantum = hooks.admission().admission_in_force() ? connection_pacing_quantum(conn) : 0;
    if (auto fault = hooks.admission().refresh_quantum(connection_open(conn), quantum)) {
        conn.kill_connection(QuicConnectionError::transport(std::move(*fault)));
    }
}

void end_on_accounting_fault(QuicConnection& conn, EngineStreamHooks& hooks) {
    if (auto fault = hooks.admission().accounting_error(connection_open(conn))) {
        conn.kill_connection(QuicConnectionError::transport(std::move(*fault)));
    }
}

bool awaiting_pacing_admission(const QuicConnection& conn, const EngineStreamHooks& hooks) {
    // The total weight of the index is the test for waiting writers: at zero there is nobody to
    // wait for credit, whatever the pacer says.
    if (hooks.admission().state() == AdmissionState::Inactive || conn.streams().blocked_writers().total_weight() == 0) {
        return false;
    }
    const congestion::Pacer& pacer = conn.path().pacer;
    const auto refill = pacer.credit_until();
    // No clock is passed in, so the refill instant is measured against the pacer's own last
    // refill. With a last refill at 100 and credit due at 140 the answer is true; with credit due
    // at 90 it is false unless the controller has a pacing rate.
    return conn.path().controller->pacing_rate().has_value() || (refill && *refill > pacer.last_refill());
}

void advance_pacing_clock(QuicConnection& conn, EngineStreamHooks& hooks, Instant now) {
    // The refill has to come first, since the quantum is computed from a view of the pacer and
    // would otherwise describe its state before `now`.
    conn.path().pacer.refill_pacing_tokens(now);
    refresh_admission_quantum(conn, hooks);
}

std::optional<std::uint64_t> admit_pending_stream_data(QuicConnection& conn, EngineStreamHooks& hooks,
                                                       streams::AdmissionStreams& streams) {
    refresh_admission_quantum(conn, hooks);
    // Tested after the refresh because the refresh itself may have killed the connection. The
    // empty result tells that case apart from a step that ran.
    if (conn.is_closed()) {
        return std::nullopt;
    }
    streams::StreamTable& table = conn.streams();
    return hooks.admission().admission_step(table.blocked_writers(), table.connection_write_limit(), streams);
}

bool has_admissible_stream_data(QuicConnection& conn, EngineStreamHooks& hooks) {
    refresh_admission_quantum(conn, hooks);
    const streams::StreamTable& table = conn.streams();
    // The refresh above may have closed the connection, and then nothing is admissible even if
    // writers are still listed.
    return !conn.is_closed() &&
           hooks.admission().has_admissible(table.connection_write_limit(), table.blocked_writers());
}

void release_blocked_writer(QuicConnection& conn, EngineStreamHooks& hooks, streams::AdmissionStreams& streams,
                            Instant now, StreamId id) {
    // Index entry and stream are released together, and only under admission in force. The model
    // and quantum below are refreshed in either case.
    if (hooks.admission().admission_in_force()) {
        conn.streams().blocked_writers().remove(id.value());
        streams.unblock(id.value());
    }
    conn.refresh_pacing_model(now);
    refresh_admission_quantum(conn, hooks);
}

void forget_admitted_writer(QuicConnection& conn, EngineStreamHooks& hooks, Instant now, StreamId id) {
    conn.refresh_pacing_model(now);
    streams::BlockedWriterIndex& index = conn.streams().blocked_writers();
    // An entry still marked queued stays in the index; only one that is no longer queued is
    // dropped. A missing entry is fine and leaves the index alone.
    if (const auto* entry = index.find(id.value()); entry != nullptr && !entry->queued) {
        index.remove(id.value());
    }
    refresh_admission_quantum(conn, hooks);
}

void close_pending_admission(QuicConnection& conn, EngineStreamHooks& hooks) {
    hooks.admission().close(conn.streams().blocked_writers());
}

std::expected<std::uint64_t, streams::CompletionRegistrationError> register_quic_stream_completion(
    QuicConnection& conn, EngineStreamHooks& hooks, StreamId id, Instant now) {
    const PathRecord& path = conn.path();
    const streams::RegistrationFigures figures{conn.streams().unacked_data(), path.in_flight.bytes,
                                               path.controller->window(), path.rtt.estimate()};
    return hooks.completion().register_stream(id, now, conn.streams().send_half(id), figures);
}

void note_held_back_datagram(QuicConnection& conn, EngineStreamHooks& hooks, streams::RefusalKind kind, Instant now,
                             std::uint64_t attempted_bytes, std::optional<Instant> pacing_deadline) {
    streams::CompletionRegistration& completion = hooks.completion();
    const std::optional<StreamId> id = completion.stream();
    if (!id) {
        return;
    }
    const streams::SendHalf* half = conn.streams().send_half(*id);
    // A stream whose send half is gone or already reset counts as not alive. The refusal is still
    // passed on, with that flag, instead of being dropped here.
    const bool alive = half != nullptr && half->state != streams::SendHalf::State::ResetSent;
    const PathRecord& path = conn.path();
    // A controller without a pacing rate is recorded as rate 0. The deadline is kept only for a
    // pacing refusal, so one passed along with another kind is discarded.
    const streams::RefusalSample sample{now,
                                        conn.streams().unacked_data(),
                                        path.in_flight.bytes,
                                        path.controller->window(),
                                        attempted_bytes,
                                        path.controller->pacing_rate().value_or(0),
                                        kind == streams::RefusalKind::Pacing ? pacing_deadline : std::nullopt};
    completion.on_refusal(kind, sample, alive);
}

}  // namespace korvane::quic
