/*
 * Queues a stream's outgoing bytes as chunks and tracks how far they have been made, written and
 * acknowledged, all as stream offsets. The append calls add data, unsent offers a view into one
 * chunk, consumed moves the write position over what was taken, and acknowledged frees chunks from
 * the front. Pattern bytes are only a count until they are needed, then become chunks of at most
 * 64 KiB.
 */
#include "testbed/connection/send_buffer.hpp"

#include <algorithm>

#include "testbed/protocol/pattern.hpp"

namespace korvane::testbed::connection {

namespace {
constexpr std::uint64_t kPatternChunkBytes = 64 * 1024;
}

void SendBuffer::append(std::vector<std::uint8_t> bytes) {
    if (abandoned_ || bytes.empty()) {
        return;
    }
    while (pattern_left_ > 0) {
        make_pattern_chunk();  // keeps the order of what was appended
    }
    total_ += bytes.size();
    chunks_.push_back(std::move(bytes));
}

void SendBuffer::append_pattern(std::uint64_t count) {
    if (!abandoned_) {
        pattern_left_ += count;
    }
}

void SendBuffer::finish() {
    fin_queued_ = true;
}

void SendBuffer::make_pattern_chunk() {
    const std::uint64_t size = std::min(pattern_left_, kPatternChunkBytes);
    std::vector<std::uint8_t> chunk(size);
    // total_ is still the offset where this chunk starts; raised first, it would be the chunk's
    // end.
    protocol::fill_pattern(total_, chunk);
    total_ += size;
    pattern_left_ -= size;
    chunks_.push_back(std::move(chunk));
}

std::span<const std::uint8_t> SendBuffer::unsent() {
    if (abandoned_) {
        return {};
    }
    if (write_offset_ == total_ && pattern_left_ > 0) {
        make_pattern_chunk();
    }
    if (write_index_ >= chunks_.size()) {
        return {};
    }
    const auto& chunk = chunks_[write_index_];
    const std::size_t at = static_cast<std::size_t>(write_offset_ - write_chunk_start_);
    return {chunk.data() + at, chunk.size() - at};
}

bool SendBuffer::fin_follows(std::size_t unsent_bytes) const {
    return fin_queued_ && !fin_written_ && pattern_left_ == 0 && write_offset_ + unsent_bytes == total_;
}

void SendBuffer::consumed(std::size_t count, bool fin) {
    write_offset_ += count;
    fin_written_ = fin_written_ || fin;
    // With chunks of 10 and 20 bytes, consuming 10 moves to index 1 and start 10, so the next view
    // begins at the second chunk's first byte.
    while (write_index_ < chunks_.size() && write_offset_ >= write_chunk_start_ + chunks_[write_index_].size()) {
        write_chunk_start_ += chunks_[write_index_].size();
        ++write_index_;
    }
}

void SendBuffer::acknowledged(std::uint64_t offset, std::uint64_t length) {
    acked_ = std::max(acked_, offset + length);
    // The index counts from the front, so it drops with each chunk removed; at 0 the front chunk
    // is still being written and stays.
    while (write_index_ > 0 && base_offset_ + chunks_.front().size() <= acked_) {
        base_offset_ += chunks_.front().size();
        chunks_.pop_front();
        --write_index_;
    }
}

void SendBuffer::abandon() {
    abandoned_ = true;
    pattern_left_ = 0;
}

}  // namespace korvane::testbed::connection
