// How a connection ends: the orderly close (Closing), the immediate end
// (Drained at once), and the close step both share.
#include "quic/connection/connection_admission.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

void QuicConnection::close_quic_connection(Instant now, VarInt error_code, SharedBytes reason) {
    begin_close(now, ApplicationClose{error_code, std::move(reason)});
}

void QuicConnection::begin_close(Instant now, Close reason) {
    // The first close wins: a later call neither replaces the stored reason nor extends the close
    // timer.
    if (is_closed()) {
        return;
    }
    // Stopping must precede arming, since it clears every timer slot and would wipe the Close
    // deadline too.
    stop_pending_admission_and_timers();
    arm_close_timer(now);
    close_pending_ = true;
    state_ = Closing{std::move(reason)};
}

void QuicConnection::stop_pending_admission_and_timers() {
    if (auto* sink = trace_sink_for(TraceLevel::Trace, kConnectionTarget)) {
        sink->emit(TraceLevel::Trace, kConnectionTarget, "connection closed", {});
    }
    close_pending_admission(*this, stream_hooks_);
    timers_.stop_all();
}

void QuicConnection::arm_close_timer(Instant now) {
    // Three probe timeouts of the highest space: with a probe timeout of 100 ms the connection
    // stays in Closing for 300 ms.
    timers_.set(ConnectionTimer::Close, now + pto(highest_space_) * 3);
}

void QuicConnection::kill_connection(QuicConnectionError error) {
    stop_pending_admission_and_timers();
    error_ = std::move(error);
    // Closing is skipped, so no Close timer is needed and the endpoint is told at once.
    state_ = Drained{};
    queue_endpoint_event(ConnectionDrained{});
}

}  // namespace korvane::quic
