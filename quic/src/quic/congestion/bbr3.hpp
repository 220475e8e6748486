// The BBRv3 congestion controller of every relay connection.
//
// A model-based controller: a windowed maximum of delivery-rate samples and
// a minimum RTT give the bandwidth-delay product; long- and short-term
// bounds learned from loss cap the window; randomised bandwidth-probing
// cycles and a periodic RTT probe keep the model fresh. Everything is driven
// by the engine through the CongestionController operations; no operation
// reads a clock, allocates (except build, reset and clone) or fails.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "quic/congestion/bbr3_config.hpp"
#include "quic/congestion/bbr3_state.hpp"
#include "quic/congestion/controller.hpp"
#include "quic/congestion/pcg32.hpp"
#include "quic/congestion/windowed_max_filter.hpp"
#include "quic/protocol/protocol_constants.hpp"

namespace korvane::quic::congestion {

// on_end_acks turns the gathered sample_ fields and newly_acked_ into one model step: rate,
// rounds, bounds and state first, then bandwidth_, pacing_rate_, send_quantum_ and cwnd_, in that
// order because each result feeds the next. The sentinels kUnsetDuration, kUnsetBytes and infinity
// stand for "no value yet" and are chosen so that taking a minimum ignores them.
class Bbr3 final : public CongestionController {
public:
    // An unset duration: larger than any real one, so "x < unset" holds.
    static constexpr Duration kUnsetDuration = Duration::from_secs(kMaxBytes);
    // As an inflight bound this means "no bound": std::min with it leaves the other operand. Code
    // that would do arithmetic on a bound compares it with this value first.
    static constexpr std::uint64_t kUnsetBytes = kMaxBytes;

    Bbr3(std::shared_ptr<const Bbr3Config> config, std::uint16_t mtu);

    PacingRate pacing_rate() const override;
    void on_poll(Instant now) override;
    void reset() override;
    void on_ack_received(const AckSummary& summary) override;
    void on_packet_sent(Instant now, std::uint64_t bytes, std::uint64_t packet_number) override;
    SendRecord record_packet_sent(Instant now, std::uint16_t bytes) override;
    void on_cwnd_limited() override;
    void on_app_limited(std::uint64_t bytes_in_flight) override;
    void on_packet_acked(Instant now, Instant send_time, std::uint64_t packet_number, std::uint64_t bytes,
                         PacketSpace space, const std::optional<SendRecord>& record) override;
    void on_end_acks(Instant now, std::uint64_t bytes_in_flight, bool app_limited,
                     std::optional<std::uint64_t> largest_acked) override;
    void on_congestion_event(Instant now, Instant newest_lost_send_time, bool persistent, bool unreported,
                             std::uint64_t lost_bytes, std::uint64_t packet_number, PacketSpace space,
                             const std::optional<LostPacket>& packet) override;
    bool on_packet_lost(const LostPacket& packet, Instant now) override;
    void on_spurious_congestion_event() override;
    void on_mtu_update(std::uint16_t mtu) override;
    void on_ack_frequency(std::uint64_t ack_eliciting_threshold, Duration max_ack_delay) override;
    std::uint64_t window() const override { return cwnd_; }
    ControllerMetrics metrics() const override;
    std::unique_ptr<CongestionController> clone_box() const override;
    std::uint64_t initial_window() const override { return initial_window_; }
    std::any into_any(std::unique_ptr<CongestionController> self) const override;
    void on_inflight_decrease(std::uint16_t bytes) override;

    // Read-only view of the model for diagnostics, statistics and tests.
    BbrState state() const noexcept { return state_; }
    AckPhase ack_phase() const noexcept { return ack_phase_; }
    std::uint64_t round() const noexcept { return round_; }
    std::uint64_t mtu() const noexcept { return mtu_; }
    std::uint64_t min_cwnd() const noexcept { return min_cwnd_; }
    std::uint64_t send_quantum() const noexcept { return send_quantum_; }
    double pacing_rate_value() const noexcept { return pacing_rate_; }
    double pacing_gain() const noexcept { return pacing_gain_; }
    double cwnd_gain() const noexcept { return cwnd_gain_; }
    double max_bandwidth() const noexcept { return max_bandwidth_; }
    double bandwidth() const noexcept { return bandwidth_; }
    double short_term_bandwidth() const noexcept { return short_term_bandwidth_; }
    // Translates the sentinel into an empty optional, so callers outside the class need not know
    // about kUnsetDuration.
    std::optional<Duration> min_rtt() const noexcept {
        return min_rtt_ == kUnsetDuration ? std::nullopt : std::optional<Duration>(min_rtt_);
    }
    std::uint64_t long_term_inflight() const noexcept { return long_term_inflight_; }
    std::uint64_t short_term_inflight() const noexcept { return short_term_inflight_; }
    std::uint64_t inflight() const noexcept { return inflight_; }
    std::uint64_t delivered() const noexcept { return delivered_; }
    std::uint64_t lost() const noexcept { return lost_; }
    std::uint64_t bdp() const noexcept { return bdp_; }
    std::uint64_t extra_acked() const noexcept { return extra_acked_; }
    std::uint64_t app_limited_until() const noexcept { return app_limited_until_; }
    std::uint64_t reno_round_bound() const noexcept { return reno_round_bound_; }
    Duration bw_probe_wait() const noexcept { return bw_probe_wait_; }
    std::uint64_t rounds_since_bw_probe() const noexcept { return rounds_since_bw_probe_; }
    std::uint64_t cycle_count() const noexcept { return cycle_count_; }
    bool full_bandwidth_reached() const noexcept { return full_bandwidth_reached_; }
    bool idle_restart() const noexcept { return idle_restart_; }
    std::optional<BbrState> undo_state() const noexcept { return undo_state_; }
    std::uint64_t stale_round_floor() const noexcept { return stale_round_floor_; }
    const Pcg32& generator() const noexcept { return rng_; }

private:
    void construct(std::uint16_t mtu);

    // Model pieces, named after what they compute.
    std::uint64_t headroom(std::uint64_t bound) const;
    std::uint64_t bdp_of(double bandwidth) const;
    std::uint64_t compute_offload_budget();
    std::uint64_t probe_rtt_window();
    std::uint64_t clamp_send_quantum() const;
    void set_pacing_rate(double gain);
    void update_window(std::uint64_t acked);

    // Bandwidth-probing cycle.
    void start_down(Instant now);
    void start_refill();
    void raise_probe_slope();
    void draw_probe_timing();
    bool time_to_probe(Instant now);
    void reset_full_bandwidth();
    void check_probe_rtt_done(Instant now);
    void probe_bw_adaptation(Instant now, std::uint64_t acked);
    void update_min_rtt_and_probe_rtt(Instant now);

    // Loss handling shared by on_packet_lost and on_congestion_event.
    void save_model_for_undo();
    void note_lost_packet(const LostPacket& packet, Instant now);

    // sample_interval_ doubles as the validity flag of the sample fields. on_end_acks overwrites
    // it with a real interval, so the events emitted later in that call still see a sample.
    bool has_rate_sample() const noexcept { return sample_interval_ != kUnsetDuration; }

    void emit_model_round() const;
    void emit_short_term_bound(double previous_bandwidth, std::uint64_t previous_inflight) const;
    void emit_loss_inflight_bound(const LostPacket& packet, Instant now, std::uint64_t previous_bound,
                                  std::uint64_t target, std::uint64_t loss_sample,
                                  std::uint64_t inflight_at_loss) const;

    // Shared ownership keeps the configuration alive as long as the controller; const keeps one
    // controller from changing it under another.
    std::shared_ptr<const Bbr3Config> config_;
    Bbr3Gains gains_;

    // Filters.
    WindowedMaxFilter max_bandwidth_filter_{1};
    // Keyed by round_ and fed once full bandwidth is reached. Before that, extra_acked_ is
    // computed directly from the current round.
    WindowedMaxFilter extra_acked_filter_{10};

    // Timing.
    Duration min_rtt_ = kUnsetDuration;
    // Time of the sample behind min_rtt_, copied from probe_rtt_min_stamp_ and so possibly older
    // than the moment min_rtt_ was assigned. Past ten seconds min_rtt_ is replaced even by a
    // larger value.
    OptionalInstant min_rtt_stamp_;
    // Added to the time at which inflight first fits the reduced window, not to the time ProbeRtt
    // was entered.
    Duration probe_rtt_duration_ = Duration::from_millis(200);
    // Age at which probe_rtt_min_delay_ expires. Expiry takes in a fresh RTT sample and, unless
    // idle_restart_ is set, starts ProbeRtt.
    Duration probe_rtt_interval_ = Duration::from_secs(5);
    // Minimum over the shorter horizon of probe_rtt_interval_; min_rtt_ takes its values from
    // here.
    Duration probe_rtt_min_delay_ = kUnsetDuration;
    OptionalInstant probe_rtt_min_stamp_;
    Duration bw_probe_wait_;
    OptionalInstant cycle_stamp_;
    // Empty while ProbeRtt is still waiting for inflight to fall; afterwards the earliest time the
    // probe may end.
    OptionalInstant probe_rtt_done_stamp_;
    OptionalInstant recovery_start_;
    Duration ack_frequency_delay_ = kDefaultMaxAckDelay;
    // Together with ack_frequency_delay_ this limits how much data the offload budget adds to the
    // send quantum.
    std::uint64_t ack_frequency_packets_ = 1;
    OptionalInstant extra_acked_interval_start_;

    // Delivery accounting.
    std::uint64_t delivered_ = 0;
    std::uint64_t inflight_ = 0;
    std::uint64_t lost_ = 0;
    // Bytes acknowledged since the last on_end_acks, which takes the count and zeroes it even when
    // there is no rate sample.
    std::uint64_t newly_acked_ = 0;
    OptionalInstant delivered_time_;
    OptionalInstant first_send_time_;
    // A position on the delivered_ scale, not a time. Zero means no mark, so a mark is stored as
    // at least 1; delivered_ moving past it clears it.
    std::uint64_t app_limited_until_ = 0;

    // Window and rates.
    std::uint64_t mtu_ = kMinDatagramSize;
    std::uint64_t initial_window_ = Bbr3Config::kDefaultInitialWindow;
    std::uint64_t cwnd_ = 0;
    // Largest window seen on entry to ProbeRtt, kept because the probe shrinks cwnd_.
    std::uint64_t prior_cwnd_ = 0;
    std::uint64_t min_cwnd_ = 0;
    std::uint64_t send_quantum_ = 0;
    double pacing_rate_ = 0;
    double pacing_gain_ = 0;
    double cwnd_gain_ = 0;
    // Result of the latest computation, not a live value: it keeps its old number while min_rtt_
    // is unset, and the loss exit from Startup reads it as it stands.
    std::uint64_t bdp_ = 0;
    std::uint64_t extra_acked_ = 0;
    // Bytes acknowledged since extra_acked_interval_start_; zeroed when delivery at bandwidth_
    // would have caught up with it.
    std::uint64_t extra_acked_delivered_ = 0;
    std::uint64_t offload_budget_ = 0;
    std::uint64_t max_inflight_ = 0;

    // Bandwidth model.
    double max_bandwidth_ = 0;
    // Bytes per second, the smaller of max_bandwidth_ and short_term_bandwidth_. It is refreshed
    // near the end of on_end_acks, so earlier steps there work with the value of the previous
    // update.
    double bandwidth_ = 0;
    // Infinity means no bound. The first loss round outside probing then starts from
    // max_bandwidth_ instead.
    double short_term_bandwidth_ = std::numeric_limits<double>::infinity();
    // Caps the window in the ProbeBw states and ProbeRtt; Startup and Drain ignore it.
    std::uint64_t long_term_inflight_ = kUnsetBytes;
    std::uint64_t short_term_inflight_ = kUnsetBytes;
    // Running maximum within a loss round, restarted from the current sample when a new loss round
    // begins. It keeps a loss cut from going below what was just delivered.
    double latest_bandwidth_ = 0;
    std::uint64_t latest_inflight_ = 0;
    // Baseline of the growth test: a sample at least 25 % above it becomes the new baseline and
    // clears full_bandwidth_count_.
    double full_bandwidth_ = 0;
    std::uint64_t full_bandwidth_count_ = 0;

    // Saved model for undo.
    double saved_short_term_bandwidth_ = std::numeric_limits<double>::infinity();
    std::uint64_t saved_long_term_inflight_ = kUnsetBytes;
    std::uint64_t saved_short_term_inflight_ = kUnsetBytes;
    bool saved_prev_probe_too_high_ = false;
    std::optional<BbrState> undo_state_;

    // Rounds and loss.
    std::uint64_t round_ = 0;
    // A round ends when the sampled packet carries a prior delivered count at or above this mark,
    // meaning it was sent after the mark was set. Entering ProbeRtt moves the mark so that a fresh
    // round has to pass.
    std::uint64_t next_round_delivered_ = 0;
    bool round_start_ = true;
    std::uint64_t cycle_count_ = 0;
    std::uint64_t rounds_since_bw_probe_ = 0;
    std::uint64_t reno_round_bound_ = 62;
    std::uint64_t stale_round_floor_ = 0;
    // Holds the newly computed floor for one call before it becomes stale_round_floor_.
    std::uint64_t pending_stale_round_floor_ = 0;
    // Same scheme as next_round_delivered_ but with its own mark, because ProbeRtt moves the other
    // one.
    std::uint64_t loss_round_delivered_ = 0;
    bool loss_round_start_ = false;
    bool loss_in_round_ = false;
    std::uint64_t loss_events_in_round_ = 0;
    std::optional<PacketSpace> last_lost_space_;
    std::uint64_t last_lost_packet_number_ = 0;
    // Compared strictly with round_, so a recovery that began in the current round cannot yet end
    // Startup.
    std::uint64_t recovery_start_round_ = 0;
    bool in_recovery_ = false;
    // Lets Drain give up after a fixed number of rounds if inflight does not fall far enough.
    std::uint64_t drain_start_round_ = 0;

    // Probing.
    AckPhase ack_phase_ = AckPhase::Init;
    BbrState state_ = BbrState::Startup;
    bool bw_probe_samples_ = false;
    bool prev_probe_too_high_ = false;
    bool stopped_risky_probe_ = false;
    std::uint32_t bw_probe_up_rounds_ = 0;
    std::uint64_t bw_probe_up_acks_ = 0;
    std::uint64_t bw_probe_up_cnt_ = 0;
    // Collects during the round; the round boundary copies it into cwnd_limited_ and clears it, so
    // cwnd_limited_ describes the round just finished.
    bool cwnd_limited_in_round_ = false;
    bool cwnd_limited_ = false;
    // Switches the window from free growth to growth clamped at max_inflight_, and lets the pacing
    // rate fall as well as rise.
    bool full_bandwidth_reached_ = false;
    // Stops the plateau count once set, whereas full_bandwidth_reached_ steers pacing, window and
    // state.
    bool full_bandwidth_now_ = false;
    // Holds off entry to ProbeRtt. It is cleared after that check, once a sample shows delivered
    // bytes.
    bool idle_restart_ = false;
    bool probe_rtt_expired_ = false;
    bool probe_rtt_round_done_ = false;
    // Makes the replacement of the initial pacing guess happen once, at the first known RTT.
    bool pacing_rate_from_rtt_ = false;

    // The current rate sample.
    bool sample_present_ = false;
    Instant sample_send_time_{};
    std::uint64_t sample_packet_number_ = 0;
    PacketSpace sample_space_ = PacketSpace::Data;
    SendRecord sample_record_{};
    Duration sample_send_elapsed_;
    Duration sample_ack_elapsed_;
    Duration sample_rtt_;
    Duration sample_interval_ = kUnsetDuration;
    // Keeps the last accepted rate when a new interval is too short to measure, so it may be older
    // than the other sample fields.
    double sample_bandwidth_ = 0;
    std::uint64_t sample_delivered_ = 0;
    // Value of delivered_ that the sample counts from: subtracting it gives the sample's bytes,
    // and comparing it with the round marks tells whether a round has passed.
    std::uint64_t sample_prior_delivered_ = 0;
    std::uint64_t sample_tx_in_flight_ = 0;
    std::uint64_t sample_lost_ = 0;
    bool sample_app_limited_ = false;

    Pcg32 rng_{std::array<std::uint8_t, 16>{}};
};

}  // namespace korvane::quic::congestion
