// The BBRv3 operations the engine calls per packet and per ACK frame. The
// model update of one ACK frame lives in bbr3_model.cpp, the probing cycle
// in bbr3_probing.cpp and the diagnostic events in bbr3_diagnostics.cpp.
#include "quic/congestion/bbr3.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace korvane::quic::congestion {
namespace {

std::uint64_t clamp_mtu(std::uint16_t mtu) noexcept {
    return std::clamp<std::uint64_t>(mtu, kMinDatagramSize, kMaxUdpPayloadSize);
}

// Each thread seeds its generator from the system once; a later call costs two generator steps,
// each filling 8 bytes, lowest byte first.
std::array<std::uint8_t, 16> fresh_seed() {
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }()};
    std::array<std::uint8_t, 16> seed{};
    for (std::size_t i = 0; i < seed.size(); i += 8) {
        const std::uint64_t v = generator();
        for (std::size_t b = 0; b < 8; ++b)
            seed[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return seed;
}

}  // namespace

Bbr3::Bbr3(std::shared_ptr<const Bbr3Config> config, std::uint16_t mtu) : config_(std::move(config)) {
    construct(mtu);
}

void Bbr3::construct(std::uint16_t mtu) {
    mtu_ = clamp_mtu(mtu);
    gains_ = config_->gains();
    initial_window_ = config_->initial_window;
    cwnd_ = initial_window_;
    min_cwnd_ = 4 * mtu_;
    send_quantum_ = 2 * mtu_;
    // Bytes per second: the initial window sent over 1 ms, times the startup gain. A window of
    // 12,000 bytes and a gain of 2 would give 24,000,000.
    pacing_rate_ = static_cast<double>(initial_window_) / 0.001 * gains_.startup_pacing;
    pacing_gain_ = gains_.startup_pacing;
    cwnd_gain_ = gains_.cwnd;
    // A configured seed gives the same random sequence each time, including after reset().
    rng_ = Pcg32(config_->seed ? *config_->seed : fresh_seed());
}

PacingRate Bbr3::pacing_rate() const {
    const std::uint64_t rate = round_bytes(pacing_rate_);
    return rate == 0 ? PacingRate{} : PacingRate{rate};
}

void Bbr3::on_poll(Instant) {}

void Bbr3::reset() {
    // A fresh controller for the current MTU; the copy assignment keeps this
    // object's instance id.
    *this = Bbr3(config_, static_cast<std::uint16_t>(mtu_));
}

void Bbr3::on_ack_received(const AckSummary&) {}

// Sends are counted in record_packet_sent, which also has to return the packet's snapshot.
void Bbr3::on_packet_sent(Instant, std::uint64_t, std::uint64_t) {}

// Returns the delivery counters as they stand at this send. When the packet is acked or lost, its
// record is set against the current counters to see what happened in between.
SendRecord Bbr3::record_packet_sent(Instant now, std::uint16_t bytes) {
    if (inflight_ == 0 && app_limited_until_ != 0) {
        // Restart after an idle period: aggregation starts over and the rate
        // must not carry a probing gain into the new flight.
        idle_restart_ = true;
        extra_acked_interval_start_ = now;
        extra_acked_delivered_ = 0;
        if (is_probe_bw(state_)) {
            set_pacing_rate(1.0);
        } else if (state_ == BbrState::ProbeRtt && probe_rtt_round_done_) {
            check_probe_rtt_done(now);
        }
    }
    // With nothing in flight both clocks restart, so idle time does not stretch the elapsed times
    // worked out in on_packet_acked.
    if (inflight_ == 0) {
        first_send_time_ = now;
        delivered_time_ = now;
    }
    // Added before the snapshot, so `tx_in_flight` includes this packet; note_lost_packet relies
    // on that when it subtracts the packet's size.
    inflight_ = sat_add(inflight_, bytes);
    return SendRecord{
        .delivered_time = delivered_time_.value_or(now),
        .first_send_time = first_send_time_.value_or(now),
        .delivered = delivered_,
        .tx_in_flight = inflight_,
        .lost = lost_,
        .round = round_,
        .is_app_limited = app_limited_until_ != 0,
    };
}

void Bbr3::on_cwnd_limited() {
    cwnd_limited_in_round_ = true;
}

void Bbr3::on_app_limited(std::uint64_t bytes_in_flight) {
    // The mark is the delivered total once all bytes now in flight arrive: 5,000 delivered and
    // 3,000 in flight give 8,000. It is at least 1 because 0 means not app-limited.
    if (bytes_in_flight < cwnd_) app_limited_until_ = std::max<std::uint64_t>(sat_add(delivered_, bytes_in_flight), 1);
}

void Bbr3::on_packet_acked(Instant now, Instant send_time, std::uint64_t packet_number, std::uint64_t bytes,
                           PacketSpace space, const std::optional<SendRecord>& record) {
    // An ack for a packet sent after recovery began ends recovery and lifts the window to at least
    // its size before the loss.
    if (recovery_start_ && send_time > *recovery_start_) {
        cwnd_ = std::max(cwnd_, prior_cwnd_);
        in_recovery_ = false;
    }
    delivered_ = sat_add(delivered_, bytes);
    delivered_time_ = now;
    newly_acked_ = sat_add(newly_acked_, bytes);
    // The totals above count each acked packet, but one without a record, or from a round below
    // the floor, cannot shape the rate sample.
    if (!record || record->round < stale_round_floor_) return;

    if (sample_present_) {
        // Within one ACK frame the sample follows the most recently sent packet.
        const bool later = first_send_time_ && send_time > *first_send_time_;
        // Packets sent at the same instant are ordered by packet number, which only compares
        // within one packet number space.
        const bool same_time_newer = first_send_time_ && send_time == *first_send_time_ && has_rate_sample() &&
                                     packet_number > sample_packet_number_ && space == sample_space_;
        if (!later && !same_time_newer) return;
    }
    sample_present_ = true;
    first_send_time_ = send_time;
    sample_send_time_ = send_time;
    sample_send_elapsed_ = elapsed_between(record->first_send_time, send_time);
    sample_ack_elapsed_ = elapsed_between(record->delivered_time, now);
    sample_rtt_ = elapsed_between(send_time, now);
    // Interval, bandwidth and delivered amount restart at zero, so nothing from a replaced sample
    // stays behind.
    sample_interval_ = Duration::zero();
    sample_packet_number_ = packet_number;
    sample_space_ = space;
    sample_record_ = *record;
    sample_prior_delivered_ = record->delivered;
    sample_tx_in_flight_ = record->tx_in_flight;
    sample_lost_ = sat_sub(lost_, record->lost);
    sample_app_limited_ = record->is_app_limited;
    sample_bandwidth_ = 0;
    sample_delivered_ = 0;
}

// Returns false when the loss was counted but had no usable record, so the model did not see it.
bool Bbr3::on_packet_lost(const LostPacket& packet, Instant now) {
    lost_ = sat_add(lost_, packet.size);
    inflight_ = sat_sub(inflight_, packet.size);
    if (!packet.record || packet.record->round < stale_round_floor_) return false;
    note_lost_packet(packet, now);
    return true;
}

void Bbr3::save_model_for_undo() {
    saved_prev_probe_too_high_ = prev_probe_too_high_;
    saved_short_term_bandwidth_ = short_term_bandwidth_;
    saved_short_term_inflight_ = short_term_inflight_;
    saved_long_term_inflight_ = long_term_inflight_;
}

void Bbr3::note_lost_packet(const LostPacket& packet, Instant now) {
    const SendRecord& record = *packet.record;
    // Only a packet sent after the last recovery began opens a new one. Further losses from the
    // same flight keep the saved values, so an undo goes back to before the first loss.
    if (!recovery_start_ || packet.send_time > *recovery_start_) {
        // ProbeRtt may already have lowered the window, so the larger earlier value is kept there.
        prior_cwnd_ = state_ == BbrState::ProbeRtt ? std::max(prior_cwnd_, cwnd_) : cwnd_;
        undo_state_.reset();
        save_model_for_undo();
        recovery_start_ = now;
        recovery_start_round_ = round_;
        in_recovery_ = true;
    }
    if (!loss_in_round_) loss_round_delivered_ = delivered_;
    loss_in_round_ = true;

    // A run of consecutive packet numbers is one loss event.
    if (!last_lost_space_ || *last_lost_space_ != packet.space ||
        packet.packet_number != last_lost_packet_number_ + 1) {
        // Losing packets 7, 8, 9 and then 12 in one space counts as two events.
        loss_events_in_round_ = sat_add(loss_events_in_round_, 1);
    }
    last_lost_space_ = packet.space;
    last_lost_packet_number_ = packet.packet_number;

    if (!bw_probe_samples_ || !has_rate_sample()) return;
    sample_tx_in_flight_ = record.tx_in_flight;
    sample_lost_ = sat_sub(lost_, record.lost);
    sample_app_limited_ = record.is_app_limited;
    // The loss must exceed 2 percent of the flight: with 100,000 bytes in flight, 2,000 lost is
    // not enough.
    if (!(static_cast<double>(sample_lost_) > 0.02 * static_cast<double>(sample_tx_in_flight_))) return;

    // Estimate the inflight at which loss first crossed the threshold.
    const double inflight_prev = static_cast<double>(sat_sub(sample_tx_in_flight_, packet.size));
    const double lost_prev = static_cast<double>(sat_sub(sample_lost_, packet.size));
    const std::uint64_t loss_sample = sample_lost_;
    // Solves lost_prev + x = 0.02 * (inflight_prev + x) for x, the part of this packet that
    // reaches the threshold. With 100,000 in flight, 2,500 lost and a 1,000-byte packet, x is
    // (1,980 - 1,500) / 0.98, about 490, so the estimate is about 99,490.
    const std::uint64_t inflight_at_loss = trunc_bytes(inflight_prev + (0.02 * inflight_prev - lost_prev) / 0.98);
    sample_tx_in_flight_ = inflight_at_loss;
    // Once cleared, later losses return at the check above until the flag is set again, so one
    // crossing is not handled repeatedly.
    bw_probe_samples_ = false;
    prev_probe_too_high_ = true;
    stopped_risky_probe_ = false;
    const std::uint64_t target = std::min(cwnd_, bdp_);
    const std::uint64_t previous_bound = long_term_inflight_;
    if (!sample_app_limited_) {
        // The bound drops no lower than 70 percent of the target: a target of 100,000 keeps it at
        // 70,000 or more. App-limited samples leave it alone, as the sender was not filling the
        // window.
        long_term_inflight_ = std::max(inflight_at_loss, trunc_bytes(0.7 * static_cast<double>(target)));
    }
    if (state_ == BbrState::ProbeBwUp) {
        // Set before start_down leaves this state, so a spurious loss can resume the probe.
        undo_state_ = BbrState::ProbeBwUp;
        start_down(now);
    }
    emit_loss_inflight_bound(packet, now, previous_bound, target, loss_sample, inflight_at_loss);
}

void Bbr3::on_congestion_event(Instant now, Instant, bool persistent, bool unreported, std::uint64_t lost_bytes,
                               std::uint64_t, PacketSpace, const std::optional<LostPacket>& packet) {
    // Counts losses that did not come through on_packet_lost; inflight_ is not changed here.
    if (unreported) {
        lost_ = sat_add(lost_, lost_bytes);
        if (packet && packet->record && packet->record->round >= stale_round_floor_) note_lost_packet(*packet, now);
    }
    if (persistent) {
        prior_cwnd_ = state_ == BbrState::ProbeRtt ? std::max(prior_cwnd_, cwnd_) : cwnd_;
        undo_state_.reset();
        // The window and bounds are saved before the cut to the minimum, so
        // on_spurious_congestion_event can restore them.
        save_model_for_undo();
        cwnd_ = min_cwnd_;
    }
}

// Undoes the reaction to a loss that turned out not to be one. The window and bounds take the
// larger of current and saved values, so growth since the loss is kept.
void Bbr3::on_spurious_congestion_event() {
    cwnd_ = std::max(cwnd_, prior_cwnd_);
    if (state_ == BbrState::ProbeRtt) cwnd_ = std::min(cwnd_, std::max(probe_rtt_window(), min_cwnd_));
    full_bandwidth_now_ = false;
    full_bandwidth_ = 0;
    full_bandwidth_count_ = 0;
    prev_probe_too_high_ = saved_prev_probe_too_high_;
    stopped_risky_probe_ = false;
    loss_in_round_ = false;
    // Comparisons with NaN are false, so std::max is used only on two real numbers; otherwise the
    // current value stays.
    if (!std::isnan(short_term_bandwidth_) && !std::isnan(saved_short_term_bandwidth_)) {
        short_term_bandwidth_ = std::max(short_term_bandwidth_, saved_short_term_bandwidth_);
    }
    short_term_inflight_ = std::max(short_term_inflight_, saved_short_term_inflight_);
    long_term_inflight_ = std::max(long_term_inflight_, saved_long_term_inflight_);

    const std::optional<BbrState> undo = undo_state_;
    // Cleared once read, so the same state change is not undone twice.
    undo_state_.reset();
    if (undo == BbrState::Startup) {
        if (state_ != BbrState::Startup) {
            full_bandwidth_reached_ = false;
            // ProbeRtt is not interrupted; only the full-bandwidth flag is cleared then.
            if (state_ != BbrState::ProbeRtt) {
                state_ = BbrState::Startup;
                pacing_gain_ = gains_.startup_pacing;
                cwnd_gain_ = gains_.cwnd;
            }
        }
    } else if (undo == BbrState::ProbeBwUp && state_ != BbrState::ProbeBwUp && state_ != BbrState::ProbeRtt) {
        start_refill();
    }
}

void Bbr3::on_mtu_update(std::uint16_t mtu) {
    // Set first because the values below follow from it: an MTU of 1,452 gives a minimum window of
    // 5,808 bytes.
    mtu_ = clamp_mtu(mtu);
    min_cwnd_ = 4 * mtu_;
    send_quantum_ = clamp_send_quantum();
    update_window(0);
}

void Bbr3::on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) {
    ack_frequency_packets_ = ack_eliciting_threshold;
    ack_frequency_delay_ = max_ack_delay;
}

ControllerMetrics Bbr3::metrics() const {
    ControllerMetrics m;
    m.congestion_window = cwnd_;
    // Rates are held in bytes per second and reported in bits, hence the saturating factor of 8.
    m.pacing_rate_bits = sat_mul(round_bytes(pacing_rate_), 8);
    if (max_bandwidth_ > 0) m.max_bandwidth_bits = round_bytes(max_bandwidth_ * 8);
    m.send_quantum = send_quantum_;
    return m;
}

std::unique_ptr<CongestionController> Bbr3::clone_box() const {
    return std::make_unique<Bbr3>(*this);
}

// std::any needs a copyable value, so the controller moves into a shared_ptr. If `self` owns this
// very object the cast to Bbr3 is known to be right; otherwise the base type is stored. A
// std::any_cast must name the exact type stored.
std::any Bbr3::into_any(std::unique_ptr<CongestionController> self) const {
    if (self.get() != this) return std::shared_ptr<CongestionController>(std::move(self));
    return std::shared_ptr<Bbr3>(static_cast<Bbr3*>(self.release()));
}

// on_packet_acked leaves inflight_ alone, so bytes that leave the flight without being lost are
// taken off here.
void Bbr3::on_inflight_decrease(std::uint16_t bytes) {
    inflight_ = sat_sub(inflight_, bytes);
}

}  // namespace korvane::quic::congestion
