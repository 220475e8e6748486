#include "quic/ranges/reassembly_buffer.hpp"

#include <algorithm>

namespace korvane::quic {

void ReassemblyBuffer::push(Chunk chunk) {
    buffered_ += chunk.bytes.size();
    allocated_ += chunk.allocation;
    chunks_.push_back(std::move(chunk));
    std::push_heap(chunks_.begin(), chunks_.end(), LaterOffset{});
}

ReassemblyBuffer::Chunk ReassemblyBuffer::pop() {
    std::pop_heap(chunks_.begin(), chunks_.end(), LaterOffset{});
    Chunk chunk = std::move(chunks_.back());
    chunks_.pop_back();
    buffered_ -= chunk.bytes.size();
    allocated_ -= chunk.allocation;
    return chunk;
}

bool ReassemblyBuffer::insert(std::uint64_t offset, SharedBytes bytes, std::uint64_t payload_length) {
    const std::uint64_t stop = offset + bytes.size();
    end_ = std::max(end_, stop);
    if (!received_) {
        if (stop <= bytes_read_) return true;  // entirely old
        if (offset < bytes_read_) {
            bytes = bytes.slice_from(static_cast<std::size_t>(bytes_read_ - offset));
            offset = bytes_read_;
        }
        if (!bytes.empty()) push(Chunk{offset, std::move(bytes), payload_length});
    } else {
        // Keep only the parts not received before, each as its own chunk.
        std::uint64_t cursor = offset;
        auto overlaps = received_->insert_with_overlaps(offset, stop);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> fresh;
        while (const std::optional<ByteRange> seen = overlaps.next_overlap()) {
            if (seen->first > cursor) fresh.emplace_back(cursor, seen->first);
            cursor = std::max(cursor, seen->second);
        }
        overlaps.finish();
        if (cursor < stop) fresh.emplace_back(cursor, stop);
        for (const auto& [s, e] : fresh) {
            push(Chunk{s, bytes.slice(static_cast<std::size_t>(s - offset), static_cast<std::size_t>(e - s)),
                       payload_length});
        }
    }

    const std::uint64_t useful = std::min(end_ - bytes_read_, buffered_);
    const std::uint64_t threshold = std::max(useful * 3 / 2, kCompactionFloor);
    if (allocated_ - std::min(allocated_, useful) > threshold || chunks_.size() >= kCompactAtChunks) {
        defragment();
        return chunks_.size() <= kMaxChunksAfterCompaction;
    }
    return true;
}

void ReassemblyBuffer::defragment() {
    std::vector<Chunk> sorted = std::move(chunks_);
    chunks_.clear();
    buffered_ = 0;
    allocated_ = 0;
    std::sort(sorted.begin(), sorted.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    std::vector<Chunk> tight;
    std::vector<std::uint8_t> run;
    std::uint64_t run_start = 0;
    auto close_run = [&] {
        if (run.empty()) return;
        const std::uint64_t length = run.size();
        tight.push_back(Chunk{run_start, SharedBytes::from_vector(std::move(run)), length});
        run = {};
    };
    for (const Chunk& c : sorted) {
        const std::uint64_t c_end = c.offset + c.bytes.size();
        const std::uint64_t run_end = run_start + run.size();
        if (!run.empty() && c.offset <= run_end) {
            if (c_end > run_end) {
                const auto from = c.bytes.begin() + (run_end - c.offset);
                run.insert(run.end(), from, c.bytes.end());
            }
            continue;
        }
        close_run();
        run_start = c.offset;
        run.assign(c.bytes.begin(), c.bytes.end());
    }
    close_run();
    for (Chunk& c : tight)
        push(std::move(c));
}

StreamChunk ReassemblyBuffer::take(Chunk chunk, std::size_t max_length) {
    if (chunk.bytes.size() > max_length) {
        // The rest stays buffered, still holding its packet buffer.
        push(Chunk{chunk.offset + max_length, chunk.bytes.slice_from(max_length), chunk.allocation});
        chunk.bytes = chunk.bytes.slice(0, max_length);
    }
    bytes_read_ += chunk.bytes.size();
    return StreamChunk{chunk.offset, std::move(chunk.bytes)};
}

std::optional<StreamChunk> ReassemblyBuffer::read(std::size_t max_length) {
    while (!chunks_.empty()) {
        if (!received_) {
            if (chunks_.front().offset > bytes_read_) return std::nullopt;
            Chunk c = pop();
            const std::uint64_t c_end = c.offset + c.bytes.size();
            if (c_end <= bytes_read_) continue;  // wholly read already
            if (c.offset < bytes_read_) {
                c.bytes = c.bytes.slice_from(static_cast<std::size_t>(bytes_read_ - c.offset));
                c.offset = bytes_read_;
            }
            return take(std::move(c), max_length);
        }
        return take(pop(), max_length);
    }
    return std::nullopt;
}

void ReassemblyBuffer::make_unordered() {
    if (received_) return;
    defragment();
    received_.emplace();
    if (bytes_read_ > 0) received_->insert_range(0, bytes_read_);
    for (const Chunk& c : chunks_)
        received_->insert_range(c.offset, c.offset + c.bytes.size());
}

void ReassemblyBuffer::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    buffered_ = 0;
    allocated_ = 0;
}

}  // namespace korvane::quic
