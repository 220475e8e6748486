/*
 * Holds the frames waiting for one peer and decides which of them leaves next. Control frames sit
 * in a list with a map from key to list position, chunks in a ring with one entry per transfer.
 * Pushes, pops and removals keep these structures and the two counters in step, so the bounds can
 * be checked without walking the queue.
 */
#include "corvat/file_transfer/lanes/queue/lane_queue.hpp"

#include <algorithm>
#include <type_traits>

namespace korvane::corvat::file_transfer::lanes {

std::string_view to_string(ControlKind kind) {
    switch (kind) {
        case ControlKind::Offer: return "Offer";
        case ControlKind::OfferReceived: return "OfferReceived";
        case ControlKind::Accept: return "Accept";
        case ControlKind::Refuse: return "Refuse";
        case ControlKind::Ack: return "Ack";
        case ControlKind::Finish: return "Finish";
        case ControlKind::Verdict: return "Verdict";
        case ControlKind::Stop: return "Stop";
    }
    return "Unknown";
}

std::optional<ControlKind> control_kind(const relay::api::TransferPayload& payload) {
    if (std::holds_alternative<relay::api::transfer::Chunk>(payload)) return std::nullopt;
    constexpr std::size_t chunk = 4;
    static_assert(
        std::is_same_v<std::variant_alternative_t<chunk, relay::api::TransferPayload>, relay::api::transfer::Chunk>);
    // Alternatives after the chunk shift down by one: payload index 5 becomes 4, `Ack`, while
    // index 3 stays 3, `Refuse`. The assertion pins only the chunk's place, so the order of the
    // others must be kept equal to `ControlKind` by hand.
    std::size_t index = payload.index();
    return static_cast<ControlKind>(index < chunk ? index : index - 1);
}

std::string_view to_string(FrameClass frame_class) {
    return frame_class == FrameClass::Unsolicited ? "Unsolicited" : "Transfer";
}

ControlPush LaneQueue::push_control(ControlKey key, std::vector<std::uint8_t> bytes, FrameClass frame_class) {
    if (auto found = control_index_.find(key); found != control_index_.end()) {
        // The frame keeps its place and its first class, so `unsolicited_` needs no change, and a
        // replacement succeeds even at the bound.
        found->second->bytes = std::move(bytes);
        return ControlPush::Replaced;
    }
    if (frame_class == FrameClass::Unsolicited) {
        if (unsolicited_ >= kMaxUnsolicitedFrames) return ControlPush::Dropped;
        ++unsolicited_;
    }
    control_.push_back(ControlFrame{key, std::move(bytes), frame_class});
    // List iterators stay valid while other frames come and go, which lets the map hold them.
    control_index_.emplace(key, std::prev(control_.end()));
    return ControlPush::Appended;
}

bool LaneQueue::push_chunk(const TransferId& transfer, std::uint32_t index, std::vector<std::uint8_t> bytes) {
    if (chunk_count_ >= kMaxQueuedChunks) return false;
    // The ring holds at most kMaxQueuedChunks transfers, so the walk is short.
    auto turn = std::ranges::find(ring_, transfer, &TransferChunks::transfer);
    if (turn == ring_.end()) {
        ring_.push_back(TransferChunks{transfer, {}});
        turn = std::prev(ring_.end());
    }
    turn->chunks.push_back(ChunkFrame{transfer, index, std::move(bytes)});
    ++chunk_count_;
    return true;
}

std::size_t LaneQueue::remove_transfer_frames(const TransferId& transfer, ControlKinds kinds) {
    std::size_t removed = 0;
    for (auto it = control_.begin(); it != control_.end();) {
        if (it->key.transfer != transfer || !kinds.contains(it->key.kind)) {
            ++it;
            continue;
        }
        if (it->frame_class == FrameClass::Unsolicited) --unsolicited_;
        control_index_.erase(it->key);
        it = control_.erase(it);
        ++removed;
    }
    if (auto turn = std::ranges::find(ring_, transfer, &TransferChunks::transfer); turn != ring_.end()) {
        removed += turn->chunks.size();
        chunk_count_ -= turn->chunks.size();
        // The whole entry goes, since an entry without chunks would break `pop_lane_frame`, which
        // takes the front chunk unchecked.
        ring_.erase(turn);
    }
    return removed;
}

std::optional<LaneItem> LaneQueue::pop_lane_frame() {
    if (!control_.empty()) {
        ControlFrame frame = std::move(control_.front());
        control_index_.erase(frame.key);
        control_.pop_front();
        if (frame.frame_class == FrameClass::Unsolicited) --unsolicited_;
        return LaneItem(std::move(frame));
    }
    if (stopped_) {
        ring_.clear();
        chunk_count_ = 0;
        return std::nullopt;
    }
    if (ring_.empty()) return std::nullopt;
    TransferChunks turn = std::move(ring_.front());
    ring_.pop_front();
    ChunkFrame chunk = std::move(turn.chunks.front());
    turn.chunks.pop_front();
    // Back to the end for the next turn: A0, A1 and B0, queued in that order, leave as A0, B0, A1.
    if (!turn.chunks.empty()) ring_.push_back(std::move(turn));
    --chunk_count_;
    return LaneItem(std::move(chunk));
}

}  // namespace korvane::corvat::file_transfer::lanes
