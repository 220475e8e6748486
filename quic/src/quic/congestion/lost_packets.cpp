/*
 * Keeps the lost packets of one episode in two indexes: a map by space and number to match
 * acknowledgements, and a set by send time to expire old entries. Each insertion or removal must
 * reach both. An episode proves spurious when acknowledgements empty the map while the incomplete
 * flag is clear; expiry or a full map sets that flag, and it stays set until a new episode or
 * clear.
 */
#include "quic/congestion/lost_packets.hpp"

#include <array>

#include "quic/congestion/debug_events.hpp"

namespace korvane::quic::congestion {
namespace {

void emit_previously_lost(PacketSpace space, std::uint64_t packet_number, Instant send_time, Instant now) {
    DebugEventSink* sink = debug_sink_for(kLossEvidenceTarget);
    if (sink == nullptr) return;
    constexpr std::string_view message = "Previously lost packet acknowledged";
    const std::array<EventField, 4> fields{{
        {"message", message},
        {"space", to_string(space)},
        {"packet_number", packet_number},
        {"sent_age_us", whole_micros(elapsed_between(send_time, now))},
    }};
    sink->emit(DebugEvent{kLossEvidenceTarget, EventLevel::Debug, message, fields});
}

}  // namespace

void LostPacketEvidence::forget_all() noexcept {
    by_packet_.clear();
    by_send_time_.clear();
}

void LostPacketEvidence::record_lost_packets(PacketSpace space, std::uint64_t packet_number, Instant send_time,
                                             Instant now) {
    // The episode starts at the time of detection, not of sending. If it began at 100 ms, a lost
    // packet sent at 90 ms joins it, while one sent at 110 ms discards the old evidence and opens
    // a new episode.
    if (!episode_start_ || send_time > *episode_start_) {
        forget_all();
        incomplete_ = false;
        episode_start_ = now;
    } else if (by_packet_.contains({space, packet_number})) {
        // Checked before the size limit, so a repeated report cannot mark a full episode
        // incomplete.
        return;
    }
    if (by_packet_.size() >= kMaxPackets) {
        incomplete_ = true;
        return;
    }
    by_packet_.emplace(std::pair{space, packet_number}, send_time);
    by_send_time_.emplace(send_time, space, packet_number);
}

SpuriousLossCheck LostPacketEvidence::detect_spurious_loss(PacketSpace space, std::uint64_t smallest,
                                                           std::uint64_t largest, Instant now) {
    SpuriousLossCheck result;
    if (smallest > largest) return result;
    auto it = by_packet_.lower_bound({space, smallest});
    while (it != by_packet_.end() && it->first.first == space && it->first.second <= largest) {
        // Copies the values, because they are still needed after the erase below invalidates the
        // iterator.
        const auto [packet_number, send_time] = std::pair{it->first.second, it->second};
        emit_previously_lost(space, packet_number, send_time, now);
        by_send_time_.erase({send_time, space, packet_number});
        it = by_packet_.erase(it);
        if (!result.earliest_packet_number || packet_number < *result.earliest_packet_number) {
            result.earliest_packet_number = packet_number;
        }
        if (!result.earliest_send_time || send_time < *result.earliest_send_time) result.earliest_send_time = send_time;
    }
    // An empty map alone is not enough: this range must have matched something. The earliest
    // values cover this call only, not ranges handled before.
    result.spurious = result.earliest_packet_number.has_value() && by_packet_.empty() && !incomplete_;
    return result;
}

void LostPacketEvidence::restart_incomplete(Instant now) {
    forget_all();
    // Later losses of packets sent up to now join this episode and so cannot make it look
    // spurious.
    episode_start_ = now;
    incomplete_ = true;
}

void LostPacketEvidence::expire_sent_before(Instant cutoff) {
    auto end = by_send_time_.lower_bound({cutoff, PacketSpace::Initial, 0});
    // When nothing expires, the episode must not become incomplete.
    if (end == by_send_time_.begin()) return;
    for (auto it = by_send_time_.begin(); it != end; ++it) {
        // The map keys are read from the set, so the set is trimmed afterwards.
        by_packet_.erase({std::get<1>(*it), std::get<2>(*it)});
    }
    by_send_time_.erase(by_send_time_.begin(), end);
    incomplete_ = true;
}

void LostPacketEvidence::clear() noexcept {
    forget_all();
    // Without a start time, the next recorded loss opens a new episode whatever its send time.
    episode_start_.reset();
    incomplete_ = false;
}

}  // namespace korvane::quic::congestion
