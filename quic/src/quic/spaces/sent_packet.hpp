// What a connection remembers of one sent packet until it is acknowledged,
// declared lost or forgotten: when it left, on which path, what it carried
// and what to send again if it is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quic/coding/recycling_allocator.hpp"
#include "quic/congestion/controller.hpp"
#include "quic/spaces/frames_to_resend.hpp"
#include "quic/streams/pending_frames.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// The STREAM frames of one packet; the first is kept inline because most
// packets carry at most one.
class StreamFrameList {
public:
    void push_back(const streams::StreamFrameRecord& record) {
        if (!first_) {
            first_ = record;
        } else {
            rest_.push_back(record);
        }
    }
    bool empty() const { return !first_; }
    std::size_t size() const { return first_ ? 1 + rest_.size() : 0; }
    template <typename F>
    void for_each(F&& f) const {
        if (first_) {
            f(*first_);
            for (const auto& r : rest_) {
                f(r);
            }
        }
    }

private:
    std::optional<streams::StreamFrameRecord> first_;
    std::vector<streams::StreamFrameRecord> rest_;
};

struct SentPacketRecord {
    std::optional<std::uint64_t> largest_acknowledged;
    Instant time_sent;
    // The controller's delivery state for packets it counted.
    std::optional<congestion::SendRecord> delivery;
    StreamFrameList stream_frames;
    std::uint64_t path_id = 0;
    FramesToResendPtr retransmits;
    std::uint16_t size = 0;  // bytes counted in flight
    bool ack_eliciting = false;
};

// A space's sent packets by number; their nodes are recycled, so sending
// and acknowledging at a steady rate allocates nothing.
using SentPacketMap = std::map<std::uint64_t, SentPacketRecord, std::less<std::uint64_t>,
                               RecyclingAllocator<std::pair<const std::uint64_t, SentPacketRecord>>>;

// Bytes and ack-eliciting packets in flight on one path.
struct InFlight {
    std::uint64_t bytes = 0;
    std::uint64_t ack_eliciting = 0;

    void insert(const SentPacketRecord& packet) {
        bytes += packet.size;
        ack_eliciting += packet.ack_eliciting ? 1 : 0;
    }
    void remove(const SentPacketRecord& packet) {
        bytes = bytes >= packet.size ? bytes - packet.size : 0;
        ack_eliciting -= packet.ack_eliciting && ack_eliciting > 0 ? 1 : 0;
    }
};

// The sent-packet figures of the path a packet goes out on.
struct PathSendState {
    std::uint64_t path_id = 0;
    InFlight& in_flight;
    std::optional<std::uint64_t>& first_packet;
};

}  // namespace korvane::quic
