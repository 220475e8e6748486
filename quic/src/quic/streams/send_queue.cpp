/*
 * Runs two array-based binary heaps and a single slot, and records in index_ where each queued
 * stream sits so that one can be pulled out of the middle. The heap number is the value of
 * SendClass. The queueing methods first remove the stream or find it unqueued, so it is never
 * queued twice. Swaps inside a heap are followed by place, which keeps the index true. Taking a
 * stream, through choose or remove, leaves it unqueued until a queueing method is called for it
 * again.
 */
#include "quic/streams/send_queue.hpp"

#include <tuple>
#include <utility>

namespace korvane::quic::streams {

// recency_ counts down with each fresh queueing, so greater means earlier: at one priority,
// recency 9 was queued before recency 8 and is served first.
bool comes_before(const SendQueueEntry& a, const SendQueueEntry& b) {
    return std::tuple(a.priority, a.recency, a.id, static_cast<int>(a.send_class)) >
           std::tuple(b.priority, b.recency, b.id, static_cast<int>(b.send_class));
}

void SendQueue::set_position(std::uint64_t id, Position position) {
    Position& entry = index_[id];
    // Only the step out of kNone counts, because place also comes through here for streams that
    // merely move within a heap. An id new to the index starts at kNone by default.
    if (entry.heap == kNone) {
        ++queued_;
    }
    entry = position;
}

// The sweep may erase the entry that position refers to, so callers must not touch that reference
// or its iterator afterwards. With 10 streams queued it runs once the index holds 85 entries.
void SendQueue::unqueue(Position& position) {
    position.heap = kNone;
    --queued_;
    // Entries of streams long gone are dropped in one sweep, rarely enough
    // that the cost per turn stays constant.
    if (index_.size() > 2 * queued_ + 64) {
        std::erase_if(index_, [](const auto& entry) { return entry.second.heap == kNone; });
    }
}

void SendQueue::place(int heap, std::size_t index) {
    set_position(heaps_[heap][index].id, Position{heap, index});
}

std::size_t SendQueue::sift_up(int heap, std::size_t index) {
    auto& h = heaps_[heap];
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!comes_before(h[index], h[parent])) break;
        std::swap(h[index], h[parent]);
        // Records the displaced parent, now at index; the rising entry is recorded once, when it
        // stops.
        place(heap, index);
        index = parent;
    }
    place(heap, index);
    return index;
}

void SendQueue::sift_down(int heap, std::size_t index) {
    auto& h = heaps_[heap];
    for (;;) {
        std::size_t best = index;
        for (const std::size_t child : {2 * index + 1, 2 * index + 2}) {
            if (child < h.size() && comes_before(h[child], h[best])) best = child;
        }
        if (best == index) break;
        std::swap(h[index], h[best]);
        place(heap, index);
        index = best;
    }
    place(heap, index);
}

void SendQueue::heap_push(int heap, SendQueueEntry entry) {
    heaps_[heap].push_back(entry);
    sift_up(heap, heaps_[heap].size() - 1);
}

SendQueueEntry SendQueue::heap_take(int heap, std::size_t index) {
    auto& h = heaps_[heap];
    const SendQueueEntry taken = h[index];
    unqueue(index_.find(taken.id)->second);
    const std::size_t last = h.size() - 1;
    if (index != last) {
        h[index] = h[last];
        h.pop_back();
        // The last entry may come from another branch and belong above the hole: with priorities
        // 9, 2, 8, 1, 1, 7, taking index 3 puts 7 below 2, so it must rise. Only an entry that did
        // not rise can need to sink.
        if (sift_up(heap, index) == index) sift_down(heap, index);
    } else {
        h.pop_back();
    }
    return taken;
}

std::optional<SendQueueEntry> SendQueue::remove(std::uint64_t id) {
    const auto it = index_.find(id);
    if (it == index_.end() || it->second.heap == kNone) return std::nullopt;
    const Position p = it->second;
    if (p.heap == kSlot) {
        unqueue(it->second);
        return std::exchange(slot_, std::nullopt);
    }
    return heap_take(p.heap, p.index);
}

// A stream already queued keeps its recency and its queued priority; the argument counts only for
// one that is not queued.
void SendQueue::push_pending(std::uint64_t id, std::int32_t priority) {
    if (std::optional<SendQueueEntry> queued = remove(id)) {
        queued->send_class = SendClass::Retransmit;
        heap_push(static_cast<int>(SendClass::Retransmit), *queued);
        return;
    }
    heap_push(static_cast<int>(SendClass::Retransmit),
              SendQueueEntry{fresh_recency(), id, priority, SendClass::Retransmit});
}

void SendQueue::queue_fresh(std::uint64_t id, std::int32_t priority, SendClass send_class) {
    const int heap = static_cast<int>(send_class);
    const auto it = index_.find(id);
    if (it != index_.end() && it->second.heap == kNone && heaps_[heap].empty()) {
        // A stream just served and alone in its heap: its kept position
        // entry takes the top without a sift.
        heaps_[heap].push_back(SendQueueEntry{fresh_recency(), id, priority, send_class});
        it->second = Position{heap, 0};
        ++queued_;
        return;
    }
    remove(id);
    heap_push(heap, SendQueueEntry{fresh_recency(), id, priority, send_class});
}

void SendQueue::requeue_continuing(std::uint64_t id, std::int32_t priority, SendClass send_class) {
    // Removing first frees the slot when this stream holds it. recency_ is then read without
    // counting down, so the entry stays ahead of streams queued later at its priority.
    remove(id);
    const SendQueueEntry entry{recency_, id, priority, send_class};
    if (!slot_) {
        slot_ = entry;
        set_position(id, Position{kSlot, 0});
    } else {
        heap_push(static_cast<int>(send_class), entry);
    }
}

std::optional<SendQueueEntry> SendQueue::choose() {
    const int retransmit = static_cast<int>(SendClass::Retransmit);
    const int fresh = static_cast<int>(SendClass::Fresh);
    if (slot_) {
        const SendQueueEntry& n = *slot_;
        const SendQueueEntry* r = top(retransmit);
        const SendQueueEntry* f = top(fresh);
        // Data to send again displaces a continuing stream of equal priority only if that one has
        // fresh data. The slot stays filled, so the displaced stream is still there for a later
        // call.
        if (r != nullptr &&
            (r->priority > n.priority || (r->priority == n.priority && n.send_class == SendClass::Fresh))) {
            return heap_take(retransmit, 0);
        }
        if (n.send_class == SendClass::Retransmit && f != nullptr && f->priority > n.priority) {
            return heap_take(fresh, 0);
        }
        unqueue(index_.find(n.id)->second);
        return std::exchange(slot_, std::nullopt);
    }
    const SendQueueEntry* r = top(retransmit);
    const SendQueueEntry* f = top(fresh);
    if (r == nullptr && f == nullptr) return std::nullopt;
    if (r == nullptr) return heap_take(fresh, 0);
    if (f == nullptr) return heap_take(retransmit, 0);
    // Ties go to data to send again: fresh at priority 1 beats retransmit at 0, but fresh at 0
    // waits.
    return heap_take(f->priority > r->priority ? fresh : retransmit, 0);
}

void SendQueue::clear() {
    heaps_[0].clear();
    heaps_[1].clear();
    slot_.reset();
    index_.clear();
    queued_ = 0;
}

}  // namespace korvane::quic::streams
