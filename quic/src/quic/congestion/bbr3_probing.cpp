// The BBRv3 bandwidth-probing cycle (Down, Cruise, Refill, Up) and the exit
// from ProbeRtt.
#include <algorithm>

#include "quic/congestion/bbr3.hpp"

namespace korvane::quic::congestion {

// Spreads probes out in time: the wait falls between 2000 and 3000 ms inclusive, the round bound
// is 62 or 63, and half the cycles begin with one round already counted.
void Bbr3::draw_probe_timing() {
    // Order matters: a configured seed must reproduce the same timings.
    rounds_since_bw_probe_ = rng_.fair_coin() ? 1 : 0;
    bw_probe_wait_ = Duration::from_millis(2000 + rng_.range_inclusive(0, 1000));
    reno_round_bound_ = rng_.fair_coin() ? 63 : 62;
}

// Starts a new cycle. check_probe_rtt_done also comes through here and then overrides the state
// and pacing gain, so the stamp and the fresh timings serve both paths.
void Bbr3::start_down(Instant now) {
    loss_in_round_ = false;
    latest_bandwidth_ = 0;
    latest_inflight_ = 0;
    // With the count this high, acknowledged bytes do not raise the long-term bound until
    // raise_probe_slope sets a real one.
    bw_probe_up_cnt_ = kMaxBytes;
    draw_probe_timing();
    cycle_stamp_ = now;
    ack_phase_ = AckPhase::ProbeStopping;
    state_ = BbrState::ProbeBwDown;
    next_round_delivered_ = delivered_;
    pacing_gain_ = gains_.down_pacing;
    cwnd_gain_ = gains_.cwnd;
}

// Drops the short-term bounds so that they cannot hold back the coming probe, and zeroes the slope
// counters that ProbeBwUp builds on.
void Bbr3::start_refill() {
    short_term_bandwidth_ = std::numeric_limits<double>::infinity();
    short_term_inflight_ = kUnsetBytes;
    bw_probe_up_rounds_ = 0;
    bw_probe_up_acks_ = 0;
    stopped_risky_probe_ = false;
    ack_phase_ = AckPhase::Refilling;
    state_ = BbrState::ProbeBwRefill;
    next_round_delivered_ = delivered_;
    cwnd_gain_ = gains_.cwnd;
    pacing_gain_ = gains_.cruise_pacing;
}

void Bbr3::raise_probe_slope() {
    const std::uint32_t r = bw_probe_up_rounds_;
    bw_probe_up_rounds_ = std::min<std::uint32_t>(r + 1, 30);
    // Bytes to acknowledge per one-MTU rise of the bound. The shift uses the count before its
    // increment: a steady cwnd_ of 120000 gives 120000, then 60000, then 30000, so growth doubles
    // each round. The cap of 30 limits the shift and mtu_ is the floor.
    bw_probe_up_cnt_ = std::max(cwnd_ >> r, mtu_);
}

// True means start_refill has already run, so the caller must not set another state afterwards.
// Without a cycle stamp the probe is due at once.
bool Bbr3::time_to_probe(Instant now) {
    bool due = true;
    if (cycle_stamp_ && !after(now, *cycle_stamp_, bw_probe_wait_)) {
        // Before the wait ends, probe early only once as many rounds passed as a
        // Reno flow would need to fill the same window.
        const std::uint64_t target = std::min(cwnd_, bdp_);
        // A target of 48000 bytes with an MTU of 1200 allows the early probe after 40 rounds;
        // large windows are capped by reno_round_bound_. A target below one MTU would give a bound
        // of zero rounds, hence the first test.
        due = target >= mtu_ && rounds_since_bw_probe_ >= std::min(reno_round_bound_, target / mtu_);
    }
    if (due) start_refill();
    return due;
}

void Bbr3::reset_full_bandwidth() {
    full_bandwidth_now_ = false;
    full_bandwidth_count_ = 0;
    full_bandwidth_ = has_rate_sample() ? sample_bandwidth_ : 0;
}

void Bbr3::check_probe_rtt_done(Instant now) {
    if (!probe_rtt_done_stamp_ || !(now > *probe_rtt_done_stamp_)) return;
    probe_rtt_min_stamp_ = now;
    // Gives back the window saved in prior_cwnd_ without shrinking one that is already larger.
    cwnd_ = std::max(cwnd_, prior_cwnd_);
    short_term_bandwidth_ = std::numeric_limits<double>::infinity();
    short_term_inflight_ = kUnsetBytes;
    if (full_bandwidth_reached_) {
        start_down(now);
        // Must follow start_down, which sets ProbeBwDown and its lower pacing gain.
        state_ = BbrState::ProbeBwCruise;
        pacing_gain_ = gains_.cruise_pacing;
    } else {
        state_ = BbrState::Startup;
        pacing_gain_ = gains_.startup_pacing;
    }
    cwnd_gain_ = gains_.cwnd;
}

void Bbr3::probe_bw_adaptation(Instant now, std::uint64_t acked) {
    if (ack_phase_ == AckPhase::ProbeStarting && round_start_) {
        ack_phase_ = AckPhase::ProbeFeedback;
    } else if (ack_phase_ == AckPhase::ProbeStopping && round_start_) {
        bw_probe_samples_ = false;
        ack_phase_ = AckPhase::Init;
        if (is_probe_bw(state_)) {
            if (has_rate_sample() && !sample_app_limited_) cycle_count_ = sat_add(cycle_count_, 1);
            if (stopped_risky_probe_ && !prev_probe_too_high_) {
                // The flag outlives start_down, so a probe cut short as risky is retried at the
                // next round start, skipping the wait. Returning here keeps the switch below from
                // seeing the same round_start_ in ProbeBwRefill and moving to ProbeBwUp at once.
                start_refill();
                return;
            }
        }
    }

    // Raise the long-term bound while the path shows no excessive loss.
    const bool lossy =
        has_rate_sample() && static_cast<double>(sample_lost_) > 0.02 * static_cast<double>(sample_tx_in_flight_);
    // The 2% limit is strict: 2000 bytes lost of 100000 in flight still passes. Without a rate
    // sample nothing counts as lossy, but only the growth by acknowledged bytes can then apply.
    if (!lossy && long_term_inflight_ != kUnsetBytes) {
        if (has_rate_sample() && sample_tx_in_flight_ > long_term_inflight_) long_term_inflight_ = sample_tx_in_flight_;
        if (state_ == BbrState::ProbeBwUp && cwnd_limited_ && cwnd_ >= long_term_inflight_) {
            bw_probe_up_acks_ = sat_add(bw_probe_up_acks_, acked);
            if (bw_probe_up_cnt_ != 0 && bw_probe_up_acks_ >= bw_probe_up_cnt_) {
                const std::uint64_t delta = bw_probe_up_acks_ / bw_probe_up_cnt_;
                // Keeps the remainder for later ACKs: 25000 bytes against a count of 12000 raise
                // the bound by two MTUs and leave 1000.
                bw_probe_up_acks_ -= delta * bw_probe_up_cnt_;
                long_term_inflight_ = sat_add(long_term_inflight_, sat_mul(delta, mtu_));
            }
            if (round_start_) raise_probe_slope();
        }
    }

    switch (state_) {
        case BbrState::ProbeBwDown: {
            // The state is already ProbeBwRefill here, and the Cruise test below would overwrite
            // it.
            if (time_to_probe(now)) break;
            if (long_term_inflight_ == kUnsetBytes || headroom(long_term_inflight_) >= inflight_) {
                std::uint64_t base = initial_window_;
                if (min_rtt_ != kUnsetDuration) {
                    bdp_ = bdp_of(max_bandwidth_);
                    base = bdp_;
                }
                const std::uint64_t target = std::max({base, compute_offload_budget(), min_cwnd_});
                // Down ends only when the bytes in flight have drained to this target as well as
                // below the headroom limit. Until an RTT is known, the initial window stands in
                // for the BDP.
                if (target >= inflight_) {
                    state_ = BbrState::ProbeBwCruise;
                    pacing_gain_ = gains_.cruise_pacing;
                    cwnd_gain_ = gains_.cwnd;
                }
            }
            break;
        }
        case BbrState::ProbeBwCruise: time_to_probe(now); break;
        case BbrState::ProbeBwRefill:
            if (round_start_) {
                bw_probe_samples_ = true;
                ack_phase_ = AckPhase::ProbeStarting;
                next_round_delivered_ = delivered_;
                reset_full_bandwidth();
                state_ = BbrState::ProbeBwUp;
                pacing_gain_ = gains_.up_pacing;
                cwnd_gain_ = gains_.up_cwnd;
                // start_refill zeroed the round count, so the first slope asks for a whole cwnd_
                // of acknowledged bytes per MTU.
                raise_probe_slope();
            }
            break;
        case BbrState::ProbeBwUp: {
            bool done = false;
            // After a probe that went too high, stop on reaching the bound rather than waiting for
            // a bandwidth plateau.
            if (prev_probe_too_high_ && sat_add(inflight_, acked) >= long_term_inflight_) {
                stopped_risky_probe_ = true;
                done = true;
            } else if (cwnd_limited_ && cwnd_ >= long_term_inflight_) {
                // The bound, not the path, is limiting growth here, so a flat bandwidth must not
                // count as a plateau; the search restarts from the current sample.
                reset_full_bandwidth();
            } else {
                done = full_bandwidth_now_;
            }
            if (done) {
                prev_probe_too_high_ = false;
                start_down(now);
            }
            break;
        }
        default: break;
    }
}

}  // namespace korvane::quic::congestion
