// The queue of one peer's lane: the file-transfer frames waiting to be
// written to that peer. Control frames leave before chunks, in the order
// they were queued; a control frame queued again for the same transfer and
// kind replaces the queued one in place; frames that answer no transfer of
// ours (`Unsolicited`) are bounded. Chunks wait per transfer, and the
// transfers of the lane take turns, one chunk each.
//
// Not synchronised: the lane's mutex guards it.
#pragma once

#include "relay/api/file_transfer_frame.hpp"
#include "relay/api/transfer_id.hpp"

#include <compare>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::corvat::file_transfer::lanes {

using relay::api::TransferId;

// Queued control frames of class `Unsolicited` at most.
inline constexpr std::size_t kMaxUnsolicitedFrames = 32;
// Queued chunk frames of all transfers of a lane at most.
inline constexpr std::size_t kMaxQueuedChunks = 128;

// The control frame's payload kind: the frame's payload variant minus one,
// chunks excluded.
enum class ControlKind : std::uint8_t {
    Offer = 0,
    OfferReceived = 1,
    Accept = 2,
    Refuse = 3,
    Ack = 4,
    Finish = 5,
    Verdict = 6,
    Stop = 7,
};
std::string_view to_string(ControlKind kind);

// A set of control kinds, one bit per kind.
class ControlKinds {
public:
    constexpr ControlKinds() = default;
    constexpr ControlKinds(std::initializer_list<ControlKind> kinds) {
        for (ControlKind kind : kinds)
            bits_ |= bit(kind);
    }
    static constexpr ControlKinds all() {
        ControlKinds out;
        out.bits_ = 0xff;
        return out;
    }
    constexpr bool contains(ControlKind kind) const { return (bits_ & bit(kind)) != 0; }
    constexpr ControlKinds with(ControlKind kind) const {
        ControlKinds out = *this;
        out.bits_ |= bit(kind);
        return out;
    }

private:
    static constexpr std::uint8_t bit(ControlKind kind) {
        return static_cast<std::uint8_t>(1U << static_cast<std::uint8_t>(kind));
    }
    std::uint8_t bits_ = 0;
};
// The lane key kind of a frame; none for a chunk.
std::optional<ControlKind> control_kind(const relay::api::TransferPayload& payload);

enum class FrameClass : std::uint8_t {
    // A Refuse answering an offer this side did not take up.
    Unsolicited = 0,
    // Every other control frame, terminal frames of finished transfers included.
    Transfer = 1,
};
std::string_view to_string(FrameClass frame_class);

struct ControlKey {
    TransferId transfer{};
    ControlKind kind = ControlKind::Offer;
    friend auto operator<=>(const ControlKey&, const ControlKey&) = default;
};

struct ControlFrame {
    ControlKey key;
    std::vector<std::uint8_t> bytes;
    FrameClass frame_class = FrameClass::Transfer;
};

struct ChunkFrame {
    TransferId transfer{};
    std::uint32_t index = 0;
    std::vector<std::uint8_t> bytes;
};

using LaneItem = std::variant<ControlFrame, ChunkFrame>;

enum class ControlPush : std::uint8_t {
    Appended,
    // A frame with the same key was queued: it now carries the new bytes.
    Replaced,
    // An `Unsolicited` frame beyond the bound.
    Dropped,
};

class LaneQueue {
public:
    ControlPush push_control(ControlKey key, std::vector<std::uint8_t> bytes, FrameClass frame_class);
    // False, leaving the queue unchanged, when kMaxQueuedChunks are queued.
    bool push_chunk(const TransferId& transfer, std::uint32_t index, std::vector<std::uint8_t> bytes);

    // The oldest control frame; else, unless stopped, the next chunk in turn.
    // A stopped queue discards its chunks when no control frame is left.
    std::optional<LaneItem> pop_lane_frame();

    // Takes out every queued chunk of `transfer` and its control frames of
    // the given kinds; returns how many frames went.
    std::size_t remove_transfer_frames(const TransferId& transfer, ControlKinds kinds);

    // Set when the engine stops; never cleared.
    void set_stopped() { stopped_ = true; }
    bool stopped() const { return stopped_; }

    bool empty() const { return control_.empty() && chunk_count_ == 0; }
    std::size_t control_count() const { return control_.size(); }
    std::size_t unsolicited_count() const { return unsolicited_; }
    std::size_t chunk_count() const { return chunk_count_; }

private:
    struct TransferChunks {
        TransferId transfer{};
        std::deque<ChunkFrame> chunks;
    };

    std::list<ControlFrame> control_;
    std::map<ControlKey, std::list<ControlFrame>::iterator> control_index_;
    std::size_t unsolicited_ = 0;
    // Transfers with queued chunks; the front one has the next turn.
    std::deque<TransferChunks> ring_;
    std::size_t chunk_count_ = 0;
    bool stopped_ = false;
};

}  // namespace korvane::corvat::file_transfer::lanes
