/*
 * Keeps blocked streams in a map and threads a doubly linked queue through the entries by stream
 * id. A member may be outside the queue: pop_head unlinks it but leaves it in the map, so
 * `total_weight_` still counts it while `queued_weight_` does not.
 */
#include "quic/streams/blocked_writers.hpp"

namespace korvane::quic::streams {

const BlockedWriterIndex::Entry* BlockedWriterIndex::find(std::uint64_t id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

void BlockedWriterIndex::unlink(Entry& entry) {
    // Lets remove() work on a member that pop_head already took out, whose links are empty.
    if (!entry.queued) return;
    if (entry.previous) {
        entries_.at(*entry.previous).next = entry.next;
    } else {
        head_ = entry.next;
    }
    if (entry.next) {
        entries_.at(*entry.next).previous = entry.previous;
    } else {
        tail_ = entry.previous;
    }
    entry.queued = false;
    entry.previous.reset();
    entry.next.reset();
    queued_weight_ -= entry.weight;
}

void BlockedWriterIndex::insert(std::uint64_t id, std::uint8_t weight) {
    if (const auto it = entries_.find(id); it != entries_.end() && it->second.queued) {
        Entry& e = it->second;
        // Subtracting first keeps the unsigned sum from wrapping. A total of 5 with a weight going
        // from 1 to 3 becomes 7.
        total_weight_ = total_weight_ - e.weight + weight;
        queued_weight_ = queued_weight_ - e.weight + weight;
        e.weight = weight;
        return;
    }
    // Drops a popped member's old entry, so its weight is not counted twice and emplace finds the
    // id free.
    remove(id);
    Entry e{true, weight, tail_, std::nullopt};
    if (tail_) {
        entries_.at(*tail_).next = id;
    } else {
        head_ = id;
    }
    tail_ = id;
    entries_.emplace(id, e);
    total_weight_ += weight;
    queued_weight_ += weight;
}

void BlockedWriterIndex::remove(std::uint64_t id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    unlink(it->second);
    total_weight_ -= it->second.weight;
    entries_.erase(it);
}

std::optional<std::uint64_t> BlockedWriterIndex::pop_head() {
    if (!head_) return std::nullopt;
    const std::uint64_t id = *head_;
    unlink(entries_.at(id));
    return id;
}

std::optional<std::uint64_t> BlockedWriterIndex::take_tail() {
    if (!tail_) return std::nullopt;
    const std::uint64_t id = *tail_;
    remove(id);
    return id;
}

void BlockedWriterIndex::clear() {
    entries_.clear();
    head_.reset();
    tail_.reset();
    total_weight_ = 0;
    queued_weight_ = 0;
}

}  // namespace korvane::quic::streams
