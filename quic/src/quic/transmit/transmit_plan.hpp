// The state one transmit poll carries from stage to stage while it fills the
// caller's buffer with datagrams: how many are open and of what size, the
// packet being written and what it holds, and what held sending back. The
// connection's transmit stages (connection/datagram_assembly.cpp) read and
// update it; the arithmetic of coalescing packets and of cutting a batch of
// equal-sized datagrams lives here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/coding/byte_writer.hpp"
#include "quic/packet/connection_id.hpp"
#include "quic/transmit/packet_builder.hpp"
#include "quic/transmit/packet_contents.hpp"
#include "quic/transmit/transmit.hpp"

namespace korvane::quic {

// What a transmit stage tells the poll to do next.
enum class TransmitStep : std::uint8_t {
    // Go on: to the next stage, or after a packet, to another packet of the
    // same space.
    Proceed,
    // The current space has nothing more for this poll.
    NextSpace,
    // No further packets in this poll; what is open is finished.
    EndPackets,
    // The poll ends at once and returns `TransmitPlan::result`.
    Return,
};

// What waits to be sent in one space: ACKs, and anything else (which makes
// its packet ack-eliciting).
struct SpaceBacklog {
    bool acks = false;
    bool other = false;

    bool empty() const { return !acks && !other; }
};

// What the next packet of one space is to be.
struct PacketIntent {
    // Something waits, or a close packet is due.
    bool send = false;
    bool ack_eliciting = false;
    // A packet of ACKs alone would do should sending be held back.
    bool ack_only_candidate = false;
    bool ack_only = false;
};

struct TransmitPlan {
    // Room a further packet needs in the open datagram to be coalesced there
    // (besides its tag).
    static constexpr std::size_t kMinPacketSpace = 87;
    // How far short of the segment size a datagram of a batch may fall and
    // still be padded up to it.
    static constexpr std::size_t kBatchPaddingAllowance = 16;

    std::size_t max_datagrams = 0;
    std::size_t num_datagrams = 0;
    // Every datagram of the batch but the last has this size.
    std::size_t segment_size = 0;
    // The buffer length the datagrams opened so far may reach.
    std::size_t buf_capacity = 0;
    std::size_t datagram_start = 0;
    ConnectionId dst;
    std::optional<PacketBuilder> builder;
    std::optional<PacketContents> builder_contents;
    // The poll writes close packets.
    bool close = false;
    // Another long-header packet may join the open datagram.
    bool coalesce = true;
    // The open datagram goes out at the minimum Initial size at least.
    bool pad_datagram = false;
    // Data-space datagrams are padded to the segment size.
    bool pad_to_mtu = false;
    // Congestion control or the pacer held a datagram back.
    bool congestion_blocked = false;
    // The pacer held a datagram back; only ACK-only packets may follow.
    bool pacing_blocked_earlier = false;
    // What the poll returns after `TransmitStep::Return`.
    std::optional<Transmit> result;

    // A packet with a `tag_length`-byte tag fits into the open datagram,
    // after the `buf_size` bytes written and the open packet's padding.
    bool fits_open_datagram(std::size_t buf_size, std::size_t tag_length) const {
        const std::size_t buffer_end = builder ? std::max(buf_size, builder->min_size + builder->tag_len) : buf_size;
        return coalesce && buf_capacity >= buffer_end && buf_capacity - buffer_end >= kMinPacketSpace + tag_length;
    }

    // Bytes of the open packet's datagram not yet counted in flight.
    std::size_t untracked_bytes() const { return builder ? buf_capacity - builder->header.start : 0; }

    // With two or more datagrams open (or padding to the MTU), every
    // datagram but the last has the segment size. The open one ends the
    // batch instead when padding would exceed the allowance (unless padding
    // to the MTU) or the segment would overrun the buffer: then the padding
    // it lacks, else none.
    std::optional<std::size_t> batch_cut(std::size_t buf_size) const {
        const std::size_t unpadded = std::max(builder->min_size, buf_size) - datagram_start + builder->tag_len;
        if ((unpadded + kBatchPaddingAllowance < segment_size && !pad_to_mtu) ||
            datagram_start + segment_size > buf_capacity) {
            return segment_size - std::min(segment_size, unpadded);
        }
        return std::nullopt;
    }

    // Opens the next datagram, of at most `limit` bytes, at the end of `buf`.
    void open_datagram(OutputBuffer& buf, std::size_t limit) {
        buf_capacity += limit;
        if (buf.capacity() < buf_capacity) {
            buf.reserve(std::max(buf_capacity, max_datagrams * segment_size));
        }
        ++num_datagrams;
        coalesce = true;
        pad_datagram = false;
        datagram_start = buf.size();
    }
};

}  // namespace korvane::quic
