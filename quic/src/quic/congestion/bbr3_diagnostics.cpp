// The three debug events of the BBRv3 model. Each is built only when the
// sink wants the model target, from borrowed values on the stack.
#include <array>

#include "quic/congestion/bbr3.hpp"
#include "quic/congestion/debug_events.hpp"

namespace korvane::quic::congestion {
namespace {

// The fields of one model event; every event opens with the same four.
template <std::size_t N>
struct FieldList {
    // Runs before any other add, so these four take the first slots of N.
    FieldList(std::string_view message, std::uint64_t instance_id, BbrState state, std::uint64_t round) noexcept {
        add("message", message);
        add("controller_instance_id", instance_id);
        add("state", to_string(state));
        add("round", round);
    }
    // There is no bounds check, so N has to cover the longest path through an emitter. The model
    // round event needs 4 opening fields, 17 unconditional ones and 4 for a sample, which makes
    // its 25. Adding a field means raising N with it.
    void add(std::string_view name, FieldValue value) noexcept { fields[count++] = EventField{name, value}; }
    // Covers the filled slots and leaves out the unused tail when optional fields were skipped.
    // The view points into this object and must not outlive it.
    std::span<const EventField> span() const noexcept { return {fields.data(), count}; }

    std::array<EventField, N> fields{};
    std::size_t count = 0;
};

}  // namespace

// on_end_acks calls this last, when a round started or the state changed, so the window and pacing
// values are those just computed.
void Bbr3::emit_model_round() const {
    DebugEventSink* sink = debug_sink_for(kBbr3ModelTarget);
    if (sink == nullptr) return;
    constexpr std::string_view message = "BBRv3 model round";
    FieldList<25> f(message, instance_id(), state_, round_);
    f.add("delivered_bytes", delivered_);
    f.add("lost_bytes", lost_);
    f.add("inflight_bytes", inflight_);
    f.add("cwnd_bytes", cwnd_);
    f.add("extra_acked_bytes", extra_acked_);
    f.add("extra_acked_delivered_bytes", extra_acked_delivered_);
    f.add("max_inflight_bytes", max_inflight_);
    f.add("offload_budget_bytes", offload_budget_);
    f.add("pacing_bytes_per_second", pacing_rate_);
    f.add("bandwidth_bytes_per_second", bandwidth_);
    f.add("max_bandwidth_bytes_per_second", max_bandwidth_);
    // An absent bound is reported as infinity here, and as kUnsetBytes in the two inflight bounds
    // below, rather than being left out.
    f.add("short_term_bandwidth_bytes_per_second", short_term_bandwidth_);
    f.add("min_rtt_us", whole_micros(min_rtt_));
    f.add("long_term_inflight_bytes", long_term_inflight_);
    f.add("short_term_inflight_bytes", short_term_inflight_);
    f.add("app_limited_until_bytes", app_limited_until_);
    const bool sample = has_rate_sample();
    // Added in both cases and false without a sample; the numeric sample fields are left out
    // instead, so a stale number cannot pass for a measurement.
    f.add("sample_app_limited", sample && sample_app_limited_);
    if (sample) {
        f.add("sample_rtt_us", whole_micros(sample_rtt_));
        f.add("sample_delivery_bytes_per_second", sample_bandwidth_);
        f.add("sample_lost_bytes", sample_lost_);
        f.add("sample_send_inflight_bytes", sample_tx_in_flight_);
    }
    sink->emit(DebugEvent{kBbr3ModelTarget, EventLevel::Debug, message, f.span()});
}

// The caller has already overwritten the bounds, so the old ones come in as arguments. They are
// the bases of the cut: with no earlier bound these are max_bandwidth_ and cwnd_.
void Bbr3::emit_short_term_bound(double previous_bandwidth, std::uint64_t previous_inflight) const {
    DebugEventSink* sink = debug_sink_for(kBbr3ModelTarget);
    if (sink == nullptr) return;
    constexpr std::string_view message = "BBRv3 short-term loss bound";
    FieldList<20> f(message, instance_id(), state_, round_);
    f.add("delivered_bytes", delivered_);
    f.add("maximum_bandwidth_bytes_per_second", max_bandwidth_);
    f.add("latest_bandwidth_bytes_per_second", latest_bandwidth_);
    f.add("latest_inflight_bytes", latest_inflight_);
    f.add("previous_bandwidth_bytes_per_second", previous_bandwidth);
    f.add("resulting_bandwidth_bytes_per_second", short_term_bandwidth_);
    f.add("previous_inflight_bytes", previous_inflight);
    f.add("resulting_inflight_bytes", short_term_inflight_);
    // Describes the last completed round, not the one still being collected.
    f.add("cwnd_limited", cwnd_limited_);
    const bool sample = has_rate_sample();
    if (sample) {
        f.add("sample_delivered_bytes", sample_delivered_);
        f.add("sample_interval_us", whole_micros(sample_interval_));
        f.add("sample_send_elapsed_us", whole_micros(sample_send_elapsed_));
        f.add("sample_ack_elapsed_us", whole_micros(sample_ack_elapsed_));
        f.add("sample_packet_number", sample_packet_number_);
    }
    // The field is present even without a sample; the empty optional then selects the text for "no
    // space".
    f.add("sample_packet_space",
          optional_space_text(sample ? std::optional<PacketSpace>(sample_space_) : std::nullopt));
    f.add("sample_app_limited", sample && sample_app_limited_);
    sink->emit(DebugEvent{kBbr3ModelTarget, EventLevel::Debug, message, f.span()});
}

void Bbr3::emit_loss_inflight_bound(const LostPacket& packet, Instant now, std::uint64_t previous_bound,
                                    std::uint64_t target, std::uint64_t loss_sample,
                                    std::uint64_t inflight_at_loss) const {
    DebugEventSink* sink = debug_sink_for(kBbr3ModelTarget);
    if (sink == nullptr) return;
    constexpr std::string_view message = "BBRv3 loss inflight bound";
    // Dereferenced without a check: the packet must carry its send record when this is called.
    const SendRecord& record = *packet.record;
    FieldList<17> f(message, instance_id(), state_, round_);
    f.add("space", to_string(packet.space));
    f.add("packet_number", packet.packet_number);
    f.add("packet_bytes", std::uint64_t{packet.size});
    // Time from sending to the detection of the loss, not the RTT.
    f.add("packet_age_us", whole_micros(elapsed_between(packet.send_time, now)));
    f.add("send_inflight_bytes", record.tx_in_flight);
    // Taken from the packet's record, while the next field is the running total; the difference is
    // what was lost since the packet was sent.
    f.add("send_lost_bytes", record.lost);
    f.add("cumulative_lost_bytes", lost_);
    // Both values come from the caller and are left out when there is no rate sample.
    if (has_rate_sample()) {
        f.add("loss_sample_bytes", loss_sample);
        f.add("loss_prefix_inflight_bytes", inflight_at_loss);
    }
    // The flag comes from the lost packet's record, unlike the other two events, which use the
    // current sample.
    f.add("sample_app_limited", record.is_app_limited);
    f.add("target_inflight_bytes", target);
    f.add("previous_bound_bytes", previous_bound);
    // Read from the member, so the caller has to store the new bound before calling and pass the
    // old one as previous_bound.
    f.add("resulting_bound_bytes", long_term_inflight_);
    sink->emit(DebugEvent{kBbr3ModelTarget, EventLevel::Debug, message, f.span()});
}

}  // namespace korvane::quic::congestion
