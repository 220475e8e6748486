// The send queue of a connection's streams: which stream's data goes into
// the next packet. Two max-heaps (streams with data to send again, and
// streams with only fresh data) ordered by priority, then queueing order;
// with fairness off, a continuing slot lets one stream keep the link until
// it runs dry or is preempted. Any stream can be removed by id in
// logarithmic time through a position index, whose entries outlive a
// stream's turn (marked unqueued) so that requeueing allocates nothing;
// unqueued entries are swept once they outnumber the queued ones.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "quic/coding/recycling_allocator.hpp"

namespace korvane::quic::streams {

enum class SendClass : std::uint8_t { Fresh = 0, Retransmit = 1 };

struct SendQueueEntry {
    std::uint64_t recency = 0;
    std::uint64_t id = 0;
    std::int32_t priority = 0;
    SendClass send_class = SendClass::Fresh;
    friend bool operator==(const SendQueueEntry&, const SendQueueEntry&) = default;
};

// Heap order: priority (signed), then recency, id, class; greater on top.
bool comes_before(const SendQueueEntry& a, const SendQueueEntry& b);

class SendQueue {
public:
    // A stream made sendable again by lost data or a 0-RTT rewind.
    void push_pending(std::uint64_t id, std::int32_t priority);
    // (Re)queues a stream behind every queued stream of its priority.
    void queue_fresh(std::uint64_t id, std::int32_t priority, SendClass send_class);
    // Re-queues the stream just served when fairness is off: it keeps its
    // turn (the current recency) in the continuing slot when that is free.
    void requeue_continuing(std::uint64_t id, std::int32_t priority, SendClass send_class);
    std::optional<SendQueueEntry> remove(std::uint64_t id);

    // Takes the next stream to serve, or none.
    std::optional<SendQueueEntry> choose();

    void clear();
    bool contains(std::uint64_t id) const {
        const auto it = index_.find(id);
        return it != index_.end() && it->second.heap != kNone;
    }
    std::size_t size() const { return queued_; }
    const std::optional<SendQueueEntry>& continuing() const { return slot_; }

private:
    static constexpr int kSlot = 2;
    static constexpr int kNone = -1;
    struct Position {
        int heap = kNone;  // 0 fresh, 1 retransmit, kSlot, or kNone: not queued
        std::size_t index = 0;
    };

    void set_position(std::uint64_t id, Position position);
    void unqueue(Position& position);

    std::uint64_t fresh_recency() { return --recency_; }
    void heap_push(int heap, SendQueueEntry entry);
    SendQueueEntry heap_take(int heap, std::size_t index);
    void place(int heap, std::size_t index);
    std::size_t sift_up(int heap, std::size_t index);
    void sift_down(int heap, std::size_t index);
    const SendQueueEntry* top(int heap) const { return heaps_[heap].empty() ? nullptr : &heaps_[heap].front(); }

    std::array<std::vector<SendQueueEntry>, 2> heaps_;
    std::optional<SendQueueEntry> slot_;
    RecyclingHashMap<std::uint64_t, Position> index_;
    std::size_t queued_ = 0;
    std::uint64_t recency_ = UINT64_MAX;
};

}  // namespace korvane::quic::streams
