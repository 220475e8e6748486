// The connection's deadlines: what each expiry does, the probe timeout and
// the rules that arm the loss-detection, idle and key-discard timers, and
// the bookkeeping after every authenticated packet that re-arms them.
#include <algorithm>

#include "quic/connection/connection_admission.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/tracing/engine_trace.hpp"

namespace korvane::quic {

namespace {

// Caps the probe backoff at a factor of 65536. The cap also keeps the 64-bit shift defined, as the
// probe count itself may grow to the 32-bit maximum.
constexpr std::uint32_t kMaxBackoffExponent = 16;

void trace(TraceLevel level, std::string_view message, std::initializer_list<TraceField> fields = {}) {
    if (auto* sink = trace_sink_for(level, kConnectionTarget)) {
        sink->emit(level, kConnectionTarget, message, fields);
    }
}

}  // namespace

// Each slot is tested when its turn comes, so a handler affects the kinds after it: an Idle expiry
// kills the connection and clears all slots, and a Close deadline that had also passed is then not
// handled. A timer re-armed at its own or a lower index waits for the next call, even if its new
// deadline has passed already.
void QuicConnection::handle_connection_timeout(Instant now) {
    for (std::size_t i = 0; i < kConnectionTimerCount; ++i) {
        const auto timer = static_cast<ConnectionTimer>(i);
        if (!timers_.is_expired(timer, now)) {
            continue;
        }
        // Cleared before the handler runs, because a handler may set the same timer again, as loss
        // detection does. Clearing afterwards would lose the new deadline.
        timers_.stop(timer);
        trace(TraceLevel::Trace, "timeout", {{"timer", std::string(timer_name(timer))}});
        switch (timer) {
            case ConnectionTimer::LossDetection: on_loss_detection_timeout(now); break;
            case ConnectionTimer::Idle: kill_connection(QuicConnectionError::timed_out()); break;
            case ConnectionTimer::Close:
                state_ = Drained{};
                queue_endpoint_event(ConnectionDrained{});
                break;
            // One deadline serves both uses: dropping the 0-RTT keys and dropping the 1-RTT keys
            // replaced by a key update.
            case ConnectionTimer::KeyDiscard:
                zero_rtt_keys_.reset();
                if (one_rtt_) {
                    one_rtt_->discard_previous();
                }
                break;
            case ConnectionTimer::PathValidation: on_path_validation_timeout(now); break;
            case ConnectionTimer::KeepAlive:
                trace(TraceLevel::Trace, "sending keep-alive");
                request_ping();
                break;
            // No work is attached to this expiry; clearing the slot is enough.
            case ConnectionTimer::Pacing: trace(TraceLevel::Trace, "pacing timer expired"); break;
            case ConnectionTimer::PushNewCid: on_push_new_cid_timeout(now); break;
            case ConnectionTimer::MaxAckDelay:
                trace(TraceLevel::Trace, "max ack delay reached");
                space(PacketNumberSpace::Data).pending_acks.max_ack_delay_reached();
                break;
        }
    }
}

// A pending loss time takes precedence over the probe timeout, the same order in which
// set_loss_detection_timer chose the deadline. Only the space with the earliest loss time is
// examined per expiry; re-arming the timer takes care of the others. Loss detection leaves the
// probe count alone here, while a probe timeout raises it.
void QuicConnection::on_loss_detection_timeout(Instant now) {
    std::optional<std::pair<Instant, PacketNumberSpace>> loss;
    for (const PacketNumberSpace s : kPacketNumberSpaces) {
        if (const auto& t = space(s).loss_time; t && (!loss || *t < loss->first)) {
            loss = std::pair{*t, s};
        }
    }
    if (loss) {
        detect_lost_packets(now, loss->second, false);
        set_loss_detection_timer(now);
        return;
    }
    const auto pto_target = get_pto_time_and_space(now);
    // The target is empty when the only ack-eliciting packets in flight are in the Data space and
    // the handshake is still going on.
    if (!pto_target) {
        trace(TraceLevel::Error, "PTO expired while unset");
        return;
    }
    const PacketNumberSpace s = pto_target->second;
    trace(TraceLevel::Trace, "PTO fired",
          {{"in_flight", std::to_string(path_.in_flight.bytes)},
           {"count", std::to_string(pto_count_)},
           {"space", std::string(space_name(s))}});
    SpaceState& sp = space(s);
    // A single probe is used when nothing ack-eliciting is in flight, where the target is a
    // handshake space chosen only to keep the exchange moving.
    const std::uint32_t probes = sp.has_ack_eliciting_in_flight() ? 2 : 1;
    sp.loss_probes = sp.loss_probes > UINT32_MAX - probes ? UINT32_MAX : sp.loss_probes + probes;
    // Raised before the timer is set, so the next deadline already has the doubled backoff: a
    // count going from 0 to 1 turns a base of 100 ms into 200 ms.
    pto_count_ = pto_count_ == UINT32_MAX ? pto_count_ : pto_count_ + 1;
    set_loss_detection_timer(now);
}

void QuicConnection::on_path_validation_timeout(Instant now) {
    trace(TraceLevel::Debug, "path validation failed");
    // A previous path exists when there is something to fall back to. Without one the current path
    // stays in use and only its challenge is withdrawn.
    if (previous_path_) {
        path_ = std::move(*previous_path_);
        previous_path_.reset();
        reset_restored_path(now);
    }
    // Applies to whichever path is current by now, so a restored path does not carry on with a
    // challenge of its own either.
    path_.challenge.reset();
    path_.challenge_pending = false;
}

void QuicConnection::reset_restored_path(Instant now) {
    path_.pacer.refill_pacing_tokens(now);
    for (auto& sp : spaces_) {
        // Marks the boundary between controllers: packets numbered below it were sent before the
        // recovery state was rebuilt.
        sp.first_packet_of_controller = sp.next_packet_number;
    }
    // Advanced first, so the rebuilt recovery state carries a number different from the one before
    // it.
    ++controller_instances_;
    path_.reset_recovery(controller_instances_, now, *transport_config_);
    lost_evidence_.clear();
    // The restart must run in any case, so it stands first in the condition. When it returns true
    // it has cleared the loss times and stopped the loss timer; with packets still outstanding, a
    // ping is requested so that something ack-eliciting goes out again.
    if (restart_adaptive_loss_thresholds() &&
        std::ranges::any_of(spaces_, [](const SpaceState& sp) { return !sp.sent_packets.empty(); })) {
        request_ping();
    }
    // The pacer and the admission quantum follow the rebuilt controller and
    // RTT estimate at once, not at the next transmit poll.
    refresh_pacing_model(now);
    refresh_admission_quantum(*this, stream_hooks_);
    first_data_packet_of_controller_ = space(PacketNumberSpace::Data).next_packet_number;
}

// Returns true only if an adaptive threshold is configured. Otherwise the per-space thresholds are
// removed, and loss times and the timer stay as they are.
bool QuicConnection::restart_adaptive_loss_thresholds() {
    const auto& fraction = transport_config_->adaptive_loss_threshold;
    if (!fraction) {
        for (auto& sp : spaces_) {
            sp.adaptive_thresholds.reset();
        }
        return false;
    }
    for (auto& sp : spaces_) {
        sp.adaptive_thresholds = congestion::AdaptiveLossThresholds{transport_config_->packet_threshold,
                                                                    congestion::ReorderingTimeFraction{*fraction}};
        // The old loss time was derived before the thresholds were replaced, so it is dropped
        // together with the timer that may rest on it.
        sp.loss_time.reset();
    }
    timers_.stop(ConnectionTimer::LossDetection);
    return true;
}

void QuicConnection::on_push_new_cid_timeout(Instant now) {
    // Runs before the closed test, so the local id bookkeeping sees the timeout even on a closed
    // connection; only the request to the endpoint is withheld.
    const std::uint64_t count = local_ids_.on_local_id_timeout() ? 1 : 0;
    if (is_closed()) {
        return;
    }
    trace(TraceLevel::Trace,
          "push a new cid to peer RETIRE_PRIOR_TO field " + std::to_string(local_ids_.retire_prior_to()));
    queue_endpoint_event(MoreLocalIdsNeeded{now, count});
}

Duration QuicConnection::max_ack_delay_for_pto() const {
    // While a change of the ack delay is in flight the peer may be using either value, so the
    // larger one is assumed.
    return ack_frequency_in_flight_ ? std::max(peer_max_ack_delay_, ack_frequency_in_flight_->max_ack_delay)
                                    : peer_max_ack_delay_;
}

// One probe timeout without backoff. With a base of 100 ms and an ack delay of 25 ms it is 125 ms
// for the Data space and 100 ms for the others.
Duration QuicConnection::pto(PacketNumberSpace s) const {
    Duration base = path_.rtt.pto_base();
    if (s == PacketNumberSpace::Data) {
        base += max_ack_delay_for_pto();
    }
    return base;
}

// Picks the space whose probe is due first, with the backoff applied to both the base and the ack
// delay. At a probe count of 2, a base of 100 ms and an ack delay of 25 ms give 400 ms for a
// handshake space and 500 ms for Data, counted from the last ack-eliciting packet sent there.
std::optional<std::pair<Instant, PacketNumberSpace>> QuicConnection::get_pto_time_and_space(Instant now) const {
    const std::uint64_t backoff = std::uint64_t{1} << std::min(pto_count_, kMaxBackoffExponent);
    const Duration base = path_.rtt.pto_base() * backoff;
    const bool any_in_flight =
        std::ranges::any_of(spaces_, [](const SpaceState& s) { return s.has_ack_eliciting_in_flight(); });
    // With nothing in flight there is no send time to count from, so the deadline runs from `now`.
    if (!any_in_flight) {
        const PacketNumberSpace s =
            highest_space_ == PacketNumberSpace::Handshake ? PacketNumberSpace::Handshake : PacketNumberSpace::Initial;
        return std::pair{now + base, s};
    }
    std::optional<std::pair<Instant, PacketNumberSpace>> best;
    for (const PacketNumberSpace s : kPacketNumberSpaces) {
        const SpaceState& sp = space(s);
        if (!sp.has_ack_eliciting_in_flight() || !sp.time_of_last_ack_eliciting) {
            continue;
        }
        // Data packets do not drive a probe before the handshake is done. If they are the only
        // ones in flight, the result is empty.
        if (s == PacketNumberSpace::Data && is_handshaking()) {
            continue;
        }
        Duration duration = base;
        if (s == PacketNumberSpace::Data) {
            duration += max_ack_delay_for_pto() * backoff;
        }
        const Instant candidate = *sp.time_of_last_ack_eliciting + duration;
        if (!best || candidate < best->first) {
            best = std::pair{candidate, s};
        }
    }
    return best;
}

bool QuicConnection::peer_completed_address_validation() const {
    return is_closed() || address_validation_complete();
}

// Tells whether the peer is known to have validated this side's address. A server always gets
// true. A client needs an acknowledgment in the Handshake or Data space, or to hold Data keys with
// the Handshake keys already gone.
bool QuicConnection::address_validation_complete() const {
    if (side() == Side::Server) {
        return true;
    }
    return space(PacketNumberSpace::Handshake).largest_acked.has_value() ||
           space(PacketNumberSpace::Data).largest_acked.has_value() ||
           (space(PacketNumberSpace::Data).keys.has_value() && !space(PacketNumberSpace::Handshake).keys.has_value());
}

// Chooses the one deadline that loss detection needs: the earliest loss time if there is one, else
// the next probe timeout, else none. A closed connection is left alone, so the timers stopped at
// close are not revived.
void QuicConnection::set_loss_detection_timer(Instant now) {
    if (is_closed()) {
        return;
    }
    std::optional<Instant> earliest_loss;
    for (const auto& sp : spaces_) {
        if (sp.loss_time && (!earliest_loss || *sp.loss_time < *earliest_loss)) {
            earliest_loss = sp.loss_time;
        }
    }
    if (earliest_loss) {
        timers_.set(ConnectionTimer::LossDetection, *earliest_loss);
        return;
    }
    const bool any_in_flight =
        std::ranges::any_of(spaces_, [](const SpaceState& s) { return s.has_ack_eliciting_in_flight(); });
    // If not even one byte may be sent, a probe could not leave, so no deadline is kept. With
    // nothing in flight, a client still keeps its timer until its address is validated; otherwise
    // both sides could wait forever, the server being unable to send more.
    if (path_.anti_amplification_blocked(1) || (!any_in_flight && address_validation_complete())) {
        timers_.stop(ConnectionTimer::LossDetection);
        return;
    }
    if (auto target = get_pto_time_and_space(now)) {
        timers_.set(ConnectionTimer::LossDetection, target->first);
    } else {
        timers_.stop(ConnectionTimer::LossDetection);
    }
}

// An absent or zero timeout means that side sets no limit. Local 30 s and peer 10 s give 10 s;
// local 0 and peer 10 s give 10 s; local 30 s without a peer value stays 30 s; with neither, the
// idle timeout is switched off.
void QuicConnection::negotiate_idle_timeout(std::optional<Duration> peer) {
    const std::optional<Duration> local = idle_timeout_;
    // The cached period depends on the idle timeout, which is not among the values compared on
    // lookup, so a change has to invalidate it explicitly.
    data_idle_period_.valid = false;
    const auto usable = [](const std::optional<Duration>& d) { return d && !d->is_zero(); };
    if (usable(local) && usable(peer)) {
        idle_timeout_ = std::min(*local, *peer);
    } else if (usable(peer)) {
        idle_timeout_ = peer;
    } else if (!usable(local)) {
        idle_timeout_.reset();
    }
}

void QuicConnection::rearm_idle_timer(Instant now, PacketNumberSpace s) {
    if (!idle_timeout_) {
        return;
    }
    if (is_closed()) {
        timers_.stop(ConnectionTimer::Idle);
        return;
    }
    if (s != PacketNumberSpace::Data) {
        // Three probe timeouts are the floor, so that a short idle timeout leaves room for probes:
        // 200 ms idle with a 100 ms probe timeout gives 300 ms.
        timers_.set(ConnectionTimer::Idle, now + std::max(*idle_timeout_, pto(s) * 3));
        return;
    }
    timers_.set(ConnectionTimer::Idle, now + data_idle_period());
}

// Requires idle_timeout_ to be set, as it is dereferenced on a recompute. The result equals the
// larger of the idle timeout and three Data probe timeouts, and is recomputed only when the RTT
// base or the ack delay differs from the cached ones.
Duration QuicConnection::data_idle_period() {
    const Duration pto_base = path_.rtt.pto_base();
    const Duration max_ack_delay = max_ack_delay_for_pto();
    DataIdlePeriod& cached = data_idle_period_;
    if (!cached.valid || cached.pto_base != pto_base || cached.max_ack_delay != max_ack_delay) [[unlikely]] {
        cached =
            DataIdlePeriod{pto_base, max_ack_delay, std::max(*idle_timeout_, (pto_base + max_ack_delay) * 3), true};
    }
    return cached.period;
}

// With 0-RTT keys held, the wait starts now. Otherwise it starts when the previous 1-RTT keys
// ended: an end at 1000 ms and a probe timeout of 100 ms give 1300 ms, however late the call
// comes.
void QuicConnection::arm_key_discard_timer(Instant now, PacketNumberSpace s) {
    Instant start = now;
    if (!zero_rtt_keys_) {
        // Callers arm it only once the peer answered the latest update.
        start = one_rtt_->previous()->end->time;
    }
    timers_.set(ConnectionTimer::KeyDiscard, start + pto(s) * 3);
}

// Leaves out the tests for side, closure, establishment and ECN that the general version makes, so
// it fits only a Data packet without an ECN mark on an established client connection. A rule
// changed in one of the two has to be changed in the other.
void QuicConnection::note_authenticated_data_packet(Instant now, std::uint64_t packet_number, bool spin) {
    // The same bookkeeping as below for what such a packet can meet.
    authenticated_packets_ = authenticated_packets_ == UINT64_MAX ? UINT64_MAX : authenticated_packets_ + 1;
    if (transport_config_->keep_alive_interval) {
        timers_.set(ConnectionTimer::KeepAlive, now + *transport_config_->keep_alive_interval);
    }
    if (idle_timeout_) {
        timers_.set(ConnectionTimer::Idle, now + data_idle_period());
    }
    permit_idle_reset_ = true;
    SpaceState& sp = space(PacketNumberSpace::Data);
    sp.pending_acks.insert_number(packet_number, now);
    // Only a packet at or above the highest number moves the spin bit, so a reordered older packet
    // cannot flip it back.
    if (packet_number >= sp.highest_received) {
        sp.highest_received = packet_number;
        spin_ = !spin;
    }
}

void QuicConnection::note_authenticated_packet(Instant now, PacketNumberSpace s, std::optional<EcnCodepoint> ecn,
                                               std::optional<std::uint64_t> packet_number, bool spin, bool one_rtt) {
    authenticated_packets_ = authenticated_packets_ == UINT64_MAX ? UINT64_MAX : authenticated_packets_ + 1;
    if (transport_config_->keep_alive_interval && is_established()) {
        timers_.set(ConnectionTimer::KeepAlive, now + *transport_config_->keep_alive_interval);
    }
    rearm_idle_timer(now, s);
    receiving_ecn_ |= ecn.has_value();
    permit_idle_reset_ = true;

    SpaceState& sp = space(s);
    if (ecn) {
        switch (*ecn) {
            case EcnCodepoint::Ect0: saturating_add(sp.received_ecn.ect0, 1); break;
            case EcnCodepoint::Ect1: saturating_add(sp.received_ecn.ect1, 1); break;
            case EcnCodepoint::Ce:
                saturating_add(sp.received_ecn.ce, 1);
                // A congestion mark should reach the sender quickly, so the acknowledgment is not
                // left to the delay timer.
                sp.pending_acks.set_immediate_ack_required();
                break;
        }
    }
    // Without a number there is nothing to acknowledge, but the packet has already counted as
    // activity for the idle timer and the ECN counts.
    if (!packet_number) {
        return;
    }
    if (side() == Side::Server) {
        // Dropping the Initial space comes with the handshake; a server's
        // own handshake is not built here, this side is always a client.
        if (one_rtt && zero_rtt_keys_) {
            arm_key_discard_timer(now, s);
        }
    }
    sp.pending_acks.insert_number(*packet_number, now);
    if (*packet_number >= sp.highest_received) {
        sp.highest_received = *packet_number;
        // The client inverts the peer's spin value and the server echoes it, which makes the bit
        // change once per round trip.
        spin_ = side() == Side::Client ? !spin : spin;
    }
}

}  // namespace korvane::quic
