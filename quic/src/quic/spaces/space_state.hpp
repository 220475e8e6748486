// One packet-number space of a connection (Initial, Handshake or Data): its
// keys, the frames waiting to go out in it, the packets sent in it until
// they are settled, its own loss-recovery figures, and the packets received
// in it still to acknowledge.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "quic/congestion/loss_thresholds.hpp"
#include "quic/frame/frame.hpp"
#include "quic/packet/number_space.hpp"
#include "quic/protection/packet_key.hpp"
#include "quic/random/random_source.hpp"
#include "quic/ranges/reassembly_buffer.hpp"
#include "quic/spaces/duplicate_window.hpp"
#include "quic/spaces/frames_to_resend.hpp"
#include "quic/spaces/pending_acks.hpp"
#include "quic/spaces/sent_packet.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

namespace streams {
class StreamTable;
}

// The packet-number spaces, lowest first.
inline constexpr std::array<PacketNumberSpace, 3> kPacketNumberSpaces{
    PacketNumberSpace::Initial, PacketNumberSpace::Handshake, PacketNumberSpace::Data};

// The Data space never uses some packet numbers so that a peer that
// acknowledges a number it never received gives itself away. The gaps grow
// exponentially: the first skip lies in [0, 64), the next in [64, 128), then
// [128, 256) and so on.
struct SkippedNumbers {
    std::uint64_t next_skip = 0;
    std::optional<std::uint64_t> previous;
    std::uint32_t exponent = 6;
};

class SpaceState {
public:
    // Non-ack-eliciting packets kept after the newest ack-eliciting one.
    static constexpr std::uint64_t kMaxNonAckElicitingTail = 1000;

    explicit SpaceState(Instant now) : largest_acked_send_time(now) {}

    // The next packet number of a space without skipping.
    std::uint64_t allocate_plain();
    // The Data space's allocation, which skips numbers.
    std::uint64_t allocate_skipping(SkippedNumbers& skip, RandomSource& random);
    // The number the next allocation would return.
    std::uint64_t peek(const SkippedNumbers* skip) const;

    void record_sent_packet(std::uint64_t number, SentPacketRecord&& record, PathSendState path);
    std::optional<SentPacketRecord> take_sent_packet(std::uint64_t number);
    // Forgets the record at `it`, as take_sent_packet does; the record after it.
    SentPacketMap::iterator settle_sent_packet(SentPacketMap::iterator it);

    // Makes sure a probe goes out after a probe timeout: pending frames, or
    // the oldest resendable frames of a sent packet, or a PING.
    void queue_probe_if_due(bool request_immediate_ack, const streams::StreamTable& streams);

    bool has_ack_eliciting_in_flight() const { return ack_eliciting_in_flight > 0; }

    PendingAckRecord pending_acks;
    std::optional<std::uint64_t> largest_acked;
    Instant largest_acked_send_time;
    FramesToResend pending;
    std::optional<Keys> keys;
    ReassemblyBuffer crypto_reassembly;
    std::uint64_t crypto_offset = 0;
    std::optional<Instant> time_of_last_ack_eliciting;
    std::optional<Instant> loss_time;
    DuplicateWindow duplicates;
    std::uint64_t highest_received = 0;
    std::optional<congestion::AdaptiveLossThresholds> adaptive_thresholds;
    std::uint64_t next_packet_number = 0;
    std::uint64_t first_packet_of_controller = 0;
    std::uint64_t largest_ack_eliciting_sent = 0;
    std::uint64_t non_ack_eliciting_tail = 0;
    SentPacketMap sent_packets;
    // Ack-eliciting records among `sent_packets`.
    std::uint64_t ack_eliciting_in_flight = 0;
    EcnCounts received_ecn;
    EcnCounts peer_ecn;
    std::uint64_t sent_with_keys = 0;
    std::uint32_t loss_probes = 0;
    bool ping_pending = false;
    bool immediate_ack_pending = false;
};

}  // namespace korvane::quic
