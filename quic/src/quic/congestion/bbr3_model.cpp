// The BBRv3 model update, run once per ACK frame that produced a rate
// sample, with the window and pacing computations it ends with.
#include <algorithm>
#include <cmath>

#include "quic/congestion/bbr3.hpp"

namespace korvane::quic::congestion {
namespace {

// The comparison is strict: with 100000 bytes in flight, 2000 lost is still tolerated and 2001 is
// not. With nothing in flight, one lost byte is enough.
bool loss_above_threshold(std::uint64_t lost, std::uint64_t in_flight) noexcept {
    return static_cast<double>(lost) > 0.02 * static_cast<double>(in_flight);
}

}  // namespace

// Leaves 15 % of the bound free, but at least one datagram. A bound of 100000 with an MTU of 1200
// gives 85000; a bound of 5000 gives up 1200 rather than 750. The early return keeps the unsigned
// subtraction from wrapping.
std::uint64_t Bbr3::headroom(std::uint64_t bound) const {
    const std::uint64_t reserve = std::max(trunc_bytes(0.15 * static_cast<double>(bound)), mtu_);
    if (bound < reserve) return min_cwnd_;
    return std::max(bound - reserve, min_cwnd_);
}

// Bytes per second times seconds: 1250000 at 40 ms gives 50000 bytes. min_rtt_ must be known;
// callers test for kUnsetDuration first and fall back to initial_window_.
std::uint64_t Bbr3::bdp_of(double bandwidth) const {
    return round_bytes(bandwidth * seconds(min_rtt_));
}

// Stores the result as well, for the model event. The smaller of the delay and packet limits wins,
// so one packet of 1200 bytes adds at most 1200 to the quantum. It reads send_quantum_, which
// therefore has to be current.
std::uint64_t Bbr3::compute_offload_budget() {
    const std::uint64_t by_delay = round_bytes(max_bandwidth_ * seconds(ack_frequency_delay_));
    const std::uint64_t by_packets = sat_mul(ack_frequency_packets_, mtu_);
    offload_budget_ = sat_add(send_quantum_, std::min(by_delay, by_packets));
    return offload_budget_;
}

// Also refreshes bdp_. The result may be below min_cwnd_; callers apply that floor.
std::uint64_t Bbr3::probe_rtt_window() {
    if (min_rtt_ == kUnsetDuration) return initial_window_;
    bdp_ = bdp_of(bandwidth_);
    return trunc_bytes(static_cast<double>(bdp_) * gains_.probe_rtt_cwnd);
}

// One millisecond of pacing, at most 65536 bytes. The floor of two datagrams is applied last and
// wins: at 1000000 bytes per second and an MTU of 1200, 1000 becomes 2400.
std::uint64_t Bbr3::clamp_send_quantum() const {
    return std::max(std::min<std::uint64_t>(trunc_bytes(pacing_rate_ / 1000.0), 65536), 2 * mtu_);
}

void Bbr3::set_pacing_rate(double gain) {
    if (!pacing_rate_from_rtt_ && min_rtt_ != kUnsetDuration) {
        // The first RTT sample replaces the 1 ms guess of the initial rate.
        pacing_rate_from_rtt_ = true;
        // The floor of one microsecond keeps a zero RTT from dividing by zero.
        const double rtt = min_rtt_ <= Duration::from_micros(1) ? 0.000001 : seconds(min_rtt_);
        pacing_rate_ = static_cast<double>(initial_window_) * gains_.startup_pacing / rtt;
    }
    // With the default margin of 1 percent, a gain of 1.25 and a bandwidth of 1000000 give
    // 1237500, slightly less than the gain alone asks for.
    const double rate = gain * bandwidth_ * (100.0 - gains_.pacing_margin_percent) / 100.0;
    // Until full bandwidth is reached the rate can only rise, so a low early sample does not slow
    // Startup.
    if (full_bandwidth_reached_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr3::update_window(std::uint64_t acked) {
    std::uint64_t target = initial_window_;
    if (min_rtt_ != kUnsetDuration) {
        bdp_ = bdp_of(bandwidth_);
        target = trunc_bytes(static_cast<double>(bdp_) * cwnd_gain_);
    }
    // The offload budget and min_cwnd_ are floors here: on a path with a tiny bandwidth-delay
    // product the window must still hold a full send burst.
    max_inflight_ = std::max({sat_add(target, extra_acked_), compute_offload_budget(), min_cwnd_});
    if (state_ == BbrState::ProbeBwUp) max_inflight_ = sat_add(max_inflight_, 2 * mtu_);

    if (full_bandwidth_reached_) {
        // Grows by the acknowledged bytes but drops to max_inflight_ at once when the model
        // shrinks.
        cwnd_ = std::min(sat_add(cwnd_, acked), max_inflight_);
    } else if (cwnd_ < max_inflight_ || delivered_ < initial_window_) {
        // Startup does not clamp: a window above max_inflight_ merely stops growing, and until
        // initial_window_ bytes are delivered it grows regardless, since the model rests on few
        // samples.
        cwnd_ = sat_add(cwnd_, acked);
    }
    cwnd_ = std::max(cwnd_, min_cwnd_);
    if (state_ == BbrState::ProbeRtt) cwnd_ = std::min(cwnd_, std::max(probe_rtt_window(), min_cwnd_));

    std::uint64_t cap = kMaxBytes;
    switch (state_) {
        case BbrState::ProbeRtt:
        case BbrState::ProbeBwCruise:
            // These two states stay below the long-term bound to leave room for other flows, while
            // the ProbeBw states below may use all of it. The test keeps headroom from working on
            // the sentinel.
            if (long_term_inflight_ != kUnsetBytes) cap = headroom(long_term_inflight_);
            break;
        case BbrState::ProbeBwDown:
        case BbrState::ProbeBwRefill:
        case BbrState::ProbeBwUp: cap = long_term_inflight_; break;
        case BbrState::Startup:
        case BbrState::Drain: break;
    }
    // min_cwnd_ is applied after both bounds, so loss cannot push the window under it.
    cap = std::max(std::min(cap, short_term_inflight_), min_cwnd_);
    cwnd_ = std::min(cwnd_, cap);
}

// Without a usable rate sample this updates just inflight_, the app-limited mark, the stale-round
// floors and newly_acked_, and leaves the model and window alone.
void Bbr3::on_end_acks(Instant now, std::uint64_t bytes_in_flight, bool app_limited,
                       std::optional<std::uint64_t> largest_acked) {
    const BbrState state_before = state_;
    inflight_ = bytes_in_flight;
    if (largest_acked) {
        // Clearing and setting exclude each other within one call: an expired mark is removed
        // first, and a later call can set a new one.
        if (app_limited_until_ != 0 && app_limited_until_ < delivered_) {
            app_limited_until_ = 0;
        } else if (app_limited) {
            app_limited_until_ = std::max<std::uint64_t>(sat_add(delivered_, bytes_in_flight), 1);
        }
        // Records from more than ten rounds back stop counting one frame later.
        stale_round_floor_ = pending_stale_round_floor_;
        // In round 25 this stores 15, which takes effect on the next call with an acknowledgement.
        // The saturating subtraction keeps the floor at 0 through round 10.
        pending_stale_round_floor_ = sat_sub(round_, 10);
    }
    // Taken before the early return, so bytes from a call without a sample are not credited to a
    // later one.
    const std::uint64_t acked = newly_acked_;
    newly_acked_ = 0;
    if (!sample_present_ || !has_rate_sample()) return;
    sample_present_ = false;

    // Rate sample.
    sample_interval_ = std::max(sample_send_elapsed_, sample_ack_elapsed_);
    sample_delivered_ = sat_sub(delivered_, sample_prior_delivered_);
    // An interval shorter than the RTT would overstate the rate, so it is skipped and the previous
    // sample_bandwidth_ stays.
    if (sample_interval_ >= std::min(sample_rtt_, min_rtt_) && sample_interval_ != Duration::zero()) {
        // The interval is the longer of the send and ack spans, so bunched acknowledgements do not
        // inflate the rate: 30000 bytes sent over 20 ms and acknowledged over 10 ms count as
        // 1500000 per second, not 3000000.
        sample_bandwidth_ = static_cast<double>(sample_delivered_) / seconds(sample_interval_);
    }

    // Latest delivery signals and loss rounds.
    loss_round_start_ = false;
    latest_bandwidth_ = std::max(latest_bandwidth_, sample_bandwidth_);
    latest_inflight_ = std::max(latest_inflight_, sample_delivered_);
    if (sample_prior_delivered_ >= loss_round_delivered_) {
        loss_round_delivered_ = delivered_;
        loss_round_start_ = true;
    }

    // Round counting.
    if (sample_prior_delivered_ >= next_round_delivered_) {
        // With the mark at 50000, a packet sent when 48000 bytes were delivered leaves the round
        // open, and one sent at 50000 closes it.
        next_round_delivered_ = delivered_;
        cwnd_limited_ = cwnd_limited_in_round_;
        cwnd_limited_in_round_ = false;
        round_ = sat_add(round_, 1);
        rounds_since_bw_probe_ = sat_add(rounds_since_bw_probe_, 1);
        round_start_ = true;
    } else {
        round_start_ = false;
    }

    // Maximum bandwidth.
    if (sample_bandwidth_ > 0 && (sample_bandwidth_ >= max_bandwidth_ || !sample_app_limited_)) {
        // An app-limited sample gets here only if it is no lower than the current maximum, since
        // it shows what the sender offered rather than what the path can carry. The filter is
        // keyed by probing cycle, so cycle_count_ decides when old maxima age.
        update_windowed_max(max_bandwidth_filter_, cycle_count_, round_bytes(sample_bandwidth_));
        max_bandwidth_ = static_cast<double>(max_bandwidth_filter_.best_value());
    }

    // Short-term bounds after a round with loss.
    if (loss_round_start_) {
        // While deliberately probing, loss is expected and leaves the short-term bounds alone;
        // loss_in_round_ is still cleared below.
        const bool probing =
            state_ == BbrState::Startup || state_ == BbrState::ProbeBwRefill || state_ == BbrState::ProbeBwUp;
        if (!probing && loss_in_round_) {
            const double base_bandwidth = std::isinf(short_term_bandwidth_) ? max_bandwidth_ : short_term_bandwidth_;
            const std::uint64_t base_inflight = short_term_inflight_ == kUnsetBytes ? cwnd_ : short_term_inflight_;
            // Cuts by 30 % but not below what was just delivered: a base of 1000000 gives 700000,
            // yet a latest rate of 800000 keeps the bound at 800000.
            short_term_bandwidth_ = std::max(latest_bandwidth_, 0.7 * base_bandwidth);
            short_term_inflight_ = std::max(latest_inflight_, trunc_bytes(0.7 * static_cast<double>(base_inflight)));
            emit_short_term_bound(base_bandwidth, base_inflight);
        }
        loss_in_round_ = false;
    }

    // Aggregation allowance.
    const Duration since =
        extra_acked_interval_start_ ? elapsed_between(*extra_acked_interval_start_, now) : Duration::zero();
    std::uint64_t expected = trunc_bytes(seconds(since) * bandwidth_);
    // The credit is used up once steady delivery at bandwidth_ would have covered it. The first
    // call also lands here, since 0 >= 0, and so starts the interval.
    if (expected >= extra_acked_delivered_) {
        extra_acked_interval_start_ = now;
        extra_acked_delivered_ = 0;
        expected = 0;
    }
    extra_acked_delivered_ = sat_add(extra_acked_delivered_, acked);
    // After 10 ms at 1000000 bytes per second 10000 bytes are expected; 16000 acknowledged leave
    // an excess of 6000, limited to one window.
    const std::uint64_t extra = std::min(sat_sub(extra_acked_delivered_, expected), cwnd_);
    bool between_startup_rounds = false;
    if (full_bandwidth_reached_) {
        update_windowed_max(extra_acked_filter_, round_, extra);
        extra_acked_ = extra_acked_filter_.best_value();
    } else if (round_start_) {
        extra_acked_ = extra;
    } else {
        extra_acked_ = std::max(extra_acked_, extra);
        between_startup_rounds = true;
    }

    // Full bandwidth: three rounds without 25 % growth.
    if (!between_startup_rounds && round_start_ && !full_bandwidth_now_ && !sample_app_limited_) {
        // From a baseline of 1000000, a sample of 1250000 restarts the count and a lower one adds
        // to it. The first positive sample always beats the initial zero.
        if (sample_bandwidth_ >= 1.25 * full_bandwidth_) {
            full_bandwidth_now_ = false;
            full_bandwidth_count_ = 0;
            full_bandwidth_ = sample_bandwidth_;
        } else {
            full_bandwidth_count_ = sat_add(full_bandwidth_count_, 1);
            full_bandwidth_now_ = full_bandwidth_count_ >= 3;
            if (full_bandwidth_now_) full_bandwidth_reached_ = true;
        }
    }

    // Startup exit on excessive loss.
    if (!full_bandwidth_reached_ && loss_round_start_) {
        // All conditions must hold together: recovery from an earlier round, six loss events in
        // this loss round, and a lost share above the threshold. One burst is therefore not enough
        // to end Startup.
        if (in_recovery_ && recovery_start_round_ < round_ && loss_events_in_round_ >= 6 &&
            loss_above_threshold(sample_lost_, sample_tx_in_flight_)) {
            // Remembers the state being left, in case the losses later prove spurious.
            undo_state_ = BbrState::Startup;
            // Taking the largest of the three keeps the bound from falling below an amount the
            // path has just delivered.
            long_term_inflight_ = std::max({bdp_, latest_inflight_, sample_delivered_});
            full_bandwidth_reached_ = true;
            full_bandwidth_now_ = true;
        }
        loss_events_in_round_ = 0;
        last_lost_space_.reset();
        last_lost_packet_number_ = 0;
    }

    // Drain is tested right below, so a connection with little inflight can pass from Startup
    // through Drain into start_down within one call.
    if (full_bandwidth_reached_ && state_ == BbrState::Startup) {
        state_ = BbrState::Drain;
        pacing_gain_ = gains_.drain_pacing;
        cwnd_gain_ = gains_.cwnd;
        drain_start_round_ = round_;
    }

    if (state_ == BbrState::Drain) {
        std::uint64_t target = initial_window_;
        if (min_rtt_ != kUnsetDuration) {
            bdp_ = bdp_of(bandwidth_);
            target = bdp_;
        }
        target = std::max({target, compute_offload_budget(), min_cwnd_});
        // The round limit ends a Drain that never reaches its target: one begun in round 12 ends
        // in round 16 at the latest sample of that round.
        if (target >= inflight_ || round_ > sat_add(drain_start_round_, 3)) start_down(now);
    }

    // Runs before the RTT step, so an expired RTT probe can still override the state chosen here.
    if (full_bandwidth_reached_) probe_bw_adaptation(now, acked);

    update_min_rtt_and_probe_rtt(now);

    if (sample_delivered_ > 0) idle_restart_ = false;
    if (loss_round_start_) {
        // Restarts the maxima after the loss cut and the Startup exit have read the old ones.
        latest_bandwidth_ = sample_bandwidth_;
        latest_inflight_ = sample_delivered_;
    }

    // The order matters from here: pacing needs bandwidth_, the quantum needs the pacing rate, and
    // the window needs the quantum through the offload budget.
    bandwidth_ = std::min(max_bandwidth_, short_term_bandwidth_);
    set_pacing_rate(pacing_gain_);
    send_quantum_ = clamp_send_quantum();
    update_window(acked);

    if (round_start_ || state_ != state_before) emit_model_round();
}

void Bbr3::update_min_rtt_and_probe_rtt(Instant now) {
    // Evaluated before the stamp is renewed below, so the entry test further down still sees the
    // expiry.
    probe_rtt_expired_ = probe_rtt_min_stamp_ && after(now, *probe_rtt_min_stamp_, probe_rtt_interval_);
    // On expiry the new sample is taken even if it is larger, which lets the minimum follow a path
    // whose delay has grown.
    if (has_rate_sample() && (sample_rtt_ < probe_rtt_min_delay_ || probe_rtt_expired_)) {
        probe_rtt_min_delay_ = sample_rtt_;
        probe_rtt_min_stamp_ = now;
    }
    if (!min_rtt_stamp_ || after(now, *min_rtt_stamp_, Duration::from_secs(10)) || probe_rtt_min_delay_ < min_rtt_) {
        min_rtt_ = probe_rtt_min_delay_;
        min_rtt_stamp_ = probe_rtt_min_stamp_;
    }

    if (state_ != BbrState::ProbeRtt && probe_rtt_expired_ && !idle_restart_) {
        const bool probing_phase = ack_phase_ == AckPhase::ProbeStarting || ack_phase_ == AckPhase::ProbeStopping ||
                                   ack_phase_ == AckPhase::ProbeFeedback;
        // ProbeRtt cuts the bandwidth probe short, so its cycle is counted here, provided the
        // probe produced a sample that was not app-limited.
        if (is_probe_bw(state_) && probing_phase && has_rate_sample() && !sample_app_limited_) {
            cycle_count_ = sat_add(cycle_count_, 1);
        }
        stopped_risky_probe_ = false;
        pacing_gain_ = gains_.cruise_pacing;
        cwnd_gain_ = gains_.probe_rtt_cwnd;
        prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
        probe_rtt_done_stamp_.reset();
        ack_phase_ = AckPhase::ProbeStopping;
        state_ = BbrState::ProbeRtt;
        // Packets already in flight must not complete the round the probe waits for.
        next_round_delivered_ = delivered_;
    }

    if (state_ != BbrState::ProbeRtt) return;
    app_limited_until_ = std::max<std::uint64_t>(sat_add(delivered_, inflight_), 1);
    if (!probe_rtt_done_stamp_) {
        // The hold time starts once inflight has drained to the reduced window, since the queue is
        // not empty before that.
        if (std::max(probe_rtt_window(), min_cwnd_) >= inflight_) {
            probe_rtt_done_stamp_ = add_saturating(now, probe_rtt_duration_);
            probe_rtt_round_done_ = false;
            next_round_delivered_ = delivered_;
        }
    } else {
        // The end of the probe is not considered until a full round has passed since the drain,
        // even if the hold time is over.
        if (round_start_) probe_rtt_round_done_ = true;
        if (probe_rtt_round_done_) check_probe_rtt_done(now);
    }
}

}  // namespace korvane::quic::congestion
