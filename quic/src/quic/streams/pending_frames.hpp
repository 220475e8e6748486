// The stream-related control frames waiting to be sent, and the STREAM
// frames a sent packet carried. A lost packet's record is merged back into
// the pending one so that its frames go out again.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "quic/coding/recycling_allocator.hpp"
#include "quic/frame/stream_id.hpp"

namespace korvane::quic::streams {

struct StreamFrameRecord {
    StreamId id;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool fin = false;
    friend bool operator==(const StreamFrameRecord&, const StreamFrameRecord&) = default;
};

struct PendingStreamFrames {
    std::vector<std::pair<StreamId, std::uint64_t>> reset_stream;  // (id, error code)
    std::vector<std::pair<StreamId, std::uint64_t>> stop_sending;  // (id, error code)
    bool max_data = false;
    // Nodes recycled: a packet's record of the credit it sent allocates nothing.
    std::set<StreamId, std::less<StreamId>, RecyclingAllocator<StreamId>> max_stream_data;
    bool max_streams_bidi = false;
    bool max_streams_uni = false;

    // ORs the flags, appends the lists and unions the set.
    void merge(const PendingStreamFrames& lost);
    bool empty() const {
        return reset_stream.empty() && stop_sending.empty() && !max_data && max_stream_data.empty() &&
               !max_streams_bidi && !max_streams_uni;
    }
};

inline void PendingStreamFrames::merge(const PendingStreamFrames& lost) {
    reset_stream.insert(reset_stream.end(), lost.reset_stream.begin(), lost.reset_stream.end());
    stop_sending.insert(stop_sending.end(), lost.stop_sending.begin(), lost.stop_sending.end());
    max_data |= lost.max_data;
    max_stream_data.insert(lost.max_stream_data.begin(), lost.max_stream_data.end());
    max_streams_bidi |= lost.max_streams_bidi;
    max_streams_uni |= lost.max_streams_uni;
}

// Frames written, by kind, for the connection statistics.
struct StreamFrameCounts {
    std::uint64_t stream = 0;
    std::uint64_t reset_stream = 0;
    std::uint64_t stop_sending = 0;
    std::uint64_t max_data = 0;
    std::uint64_t max_stream_data = 0;
    std::uint64_t max_streams_bidi = 0;
    std::uint64_t max_streams_uni = 0;
};

}  // namespace korvane::quic::streams
