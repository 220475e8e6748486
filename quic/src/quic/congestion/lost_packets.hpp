// Evidence of the packets declared lost in the current loss episode, kept
// per connection so that acknowledgements arriving later can show the
// losses were spurious. Bounded to 16,384 packets; an episode that could not
// be recorded whole is marked incomplete and never reported as spurious.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "quic/congestion/packet_space.hpp"
#include "quic/congestion/units.hpp"

namespace korvane::quic::congestion {

struct SpuriousLossCheck {
    std::optional<std::uint64_t> earliest_packet_number;
    OptionalInstant earliest_send_time;
    bool spurious = false;
};

class LostPacketEvidence {
public:
    static constexpr std::size_t kMaxPackets = 16384;

    // One packet declared lost.
    void record_lost_packets(PacketSpace space, std::uint64_t packet_number, Instant send_time, Instant now);

    // One acknowledged range [smallest, largest] of `space`.
    SpuriousLossCheck detect_spurious_loss(PacketSpace space, std::uint64_t smallest, std::uint64_t largest,
                                           Instant now);

    // The loss could not be recorded (no usable controller record): forget the
    // episode and start a new, incomplete one at `now`.
    void restart_incomplete(Instant now);

    // Drops packets sent before `cutoff`: too old to be acknowledged any more,
    // so they were really lost and the episode can no longer be wholly
    // spurious.
    void expire_sent_before(Instant cutoff);

    // Forgets everything (a new path).
    void clear() noexcept;

    OptionalInstant episode_start() const noexcept { return episode_start_; }
    bool incomplete() const noexcept { return incomplete_; }
    std::size_t size() const noexcept { return by_packet_.size(); }
    bool contains(PacketSpace space, std::uint64_t packet_number) const {
        return by_packet_.contains({space, packet_number});
    }

private:
    void forget_all() noexcept;

    OptionalInstant episode_start_;
    std::map<std::pair<PacketSpace, std::uint64_t>, Instant> by_packet_;
    std::set<std::tuple<Instant, PacketSpace, std::uint64_t>> by_send_time_;
    bool incomplete_ = false;
};

}  // namespace korvane::quic::congestion
