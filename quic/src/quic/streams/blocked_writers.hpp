// The streams whose last write was refused for lack of connection-level or
// pacing credit, with an insertion-ordered queue over some of them. The
// stream layer hands refused writers back as Writable when credit returns;
// pacing admission admits them one at a time from the head. Weight 1 marks
// a writer refused for pacing credit alone.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace korvane::quic::streams {

class BlockedWriterIndex {
public:
    struct Entry {
        bool queued = false;
        std::uint8_t weight = 0;
        std::optional<std::uint64_t> previous;
        std::optional<std::uint64_t> next;
    };

    // Queues `id` at the tail with `weight`; a queued member only changes
    // weight.
    void insert(std::uint64_t id, std::uint8_t weight);
    // Removes `id` if present.
    void remove(std::uint64_t id);
    // Takes the head out of the queue; it stays a member.
    std::optional<std::uint64_t> pop_head();
    // Takes the tail (newest) out of the index entirely.
    std::optional<std::uint64_t> take_tail();
    void clear();

    bool contains(std::uint64_t id) const { return entries_.contains(id); }
    const Entry* find(std::uint64_t id) const;
    bool queue_empty() const { return !head_; }
    std::optional<std::uint64_t> head() const { return head_; }
    std::optional<std::uint64_t> tail() const { return tail_; }
    std::size_t size() const { return entries_.size(); }
    std::uint64_t total_weight() const { return total_weight_; }
    std::uint64_t queued_weight() const { return queued_weight_; }

private:
    void unlink(Entry& entry);

    std::unordered_map<std::uint64_t, Entry> entries_;
    std::optional<std::uint64_t> head_;
    std::optional<std::uint64_t> tail_;
    std::uint64_t total_weight_ = 0;
    std::uint64_t queued_weight_ = 0;
};

}  // namespace korvane::quic::streams
