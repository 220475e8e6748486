// Reassembly of received bytes by offset (a stream's data, or one space's
// CRYPTO data), for ordered or unordered reading. Received data stays in the
// packet buffers it arrived in; a compaction rule bounds the memory held
// beyond the useful bytes to max(1.5 x useful, 32 KiB) and the number of
// chunks to 2,048 before a copy is forced. An insert that leaves 1,025 or
// more chunks after compaction is refused (too many gaps).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "quic/coding/shared_bytes.hpp"
#include "quic/ranges/ordered_range_set.hpp"

namespace korvane::quic {

struct StreamChunk {
    std::uint64_t offset = 0;
    SharedBytes bytes;
};

class ReassemblyBuffer {
public:
    static constexpr std::size_t kCompactAtChunks = 2049;
    static constexpr std::size_t kMaxChunksAfterCompaction = 1024;
    static constexpr std::uint64_t kCompactionFloor = 32768;
    // Read chunks before the head are dropped once they outnumber both this
    // and the chunks still buffered.
    static constexpr std::size_t kCompactReadChunks = 64;

    // Takes bytes at `offset` that arrived in a packet payload of
    // `payload_length` bytes; false when too many gaps remain.
    [[nodiscard]] bool insert(std::uint64_t offset, SharedBytes bytes, std::uint64_t payload_length);
    // Whether bytes at `offset` go straight behind the last chunk: ordered
    // reading, at or past the end of everything received.
    bool appends_at(std::uint64_t offset) const { return !received_ && offset >= end_; }
    // Such bytes, not empty, taken as insert takes them.
    [[nodiscard]] bool append(std::uint64_t offset, SharedBytes bytes, std::uint64_t payload_length) {
        end_ = offset + bytes.size();
        buffered_ += bytes.size();
        allocated_ += payload_length;
        compact_read_chunks();
        chunks_.emplace_back(offset, std::move(bytes), payload_length);
        return within_bounds();
    }

    // The next chunk for the reader, at most `max_length` bytes: in ordered
    // mode only the bytes at the read offset, in unordered mode the lowest
    // buffered chunk.
    std::optional<StreamChunk> read(std::size_t max_length);
    // The same into `chunk`; false, leaving it as it was, when nothing is
    // readable.
    bool read_into(std::size_t max_length, StreamChunk& chunk) {
        // Read in order a whole chunk at a time, the lowest chunk starts at
        // the read offset and is handed over as it is.
        if (head_ < chunks_.size()) {
            Chunk& front = chunks_[head_];
            const std::size_t size = front.bytes.size();
            if (!received_ && front.offset == bytes_read_ && size != 0 && size <= max_length) {
                ++head_;
                buffered_ -= size;
                allocated_ -= front.allocation;
                bytes_read_ += size;
                chunk.offset = front.offset;
                chunk.bytes = std::move(front.bytes);
                return true;
            }
        }
        return read_into_general(max_length, chunk);
    }

    // Switches to unordered reading for good.
    void make_unordered();
    bool unordered() const { return received_.has_value(); }

    // Drops every buffered chunk (reset or stop).
    void clear();
    // Empty again, as made, for the next stream; the chunk list keeps its
    // room (up to kCompactReadChunks entries) so that streams of a few
    // packets each allocate none.
    void reset();

    std::uint64_t buffered() const { return buffered_; }
    std::uint64_t allocated() const { return allocated_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t end() const { return end_; }
    std::size_t chunk_count() const { return chunks_.size() - head_; }

private:
    struct Chunk {
        std::uint64_t offset;
        SharedBytes bytes;
        std::uint64_t allocation;
    };
    void push(Chunk chunk);
    // Drops the read chunks before the head when they are many (or all).
    void compact_read_chunks() {
        if (head_ == chunks_.size()) {
            chunks_.clear();
            head_ = 0;
        } else if (head_ >= kCompactReadChunks && head_ >= chunks_.size() - head_) {
            drop_read_chunks();
        }
    }
    void drop_read_chunks();
    bool read_into_general(std::size_t max_length, StreamChunk& chunk);
    // The compaction rule after an insert; false when too many gaps remain.
    bool within_bounds() {
        const std::uint64_t useful = std::min(end_ - bytes_read_, buffered_);
        const std::uint64_t threshold = std::max(useful * 3 / 2, kCompactionFloor);
        if (allocated_ - std::min(allocated_, useful) > threshold || chunk_count() >= kCompactAtChunks) {
            return compact();
        }
        return true;
    }
    // Copies the chunks into tight runs; false when too many remain.
    bool compact();
    Chunk pop();
    void defragment();
    // Drops the chunks wholly before the read offset and cuts the front one
    // to it; whether a chunk is left.
    bool trim_front_to_read();
    bool chunks_disjoint() const;
    // The first `length` bytes of the lowest chunk, which keeps the rest.
    void take_front(std::size_t length, StreamChunk& out);

    // chunks_[head_, end) are the buffered chunks by offset (equal offsets
    // in arrival order); the ones before head_ are read and emptied. Data
    // arriving in order is appended and read from the front, so the vector
    // stays the size of the largest backlog and nothing is allocated per
    // chunk.
    std::vector<Chunk> chunks_;
    std::size_t head_ = 0;
    std::optional<OrderedRangeSet> received_;  // present in unordered mode
    std::uint64_t buffered_ = 0;
    std::uint64_t allocated_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t end_ = 0;
};

}  // namespace korvane::quic
