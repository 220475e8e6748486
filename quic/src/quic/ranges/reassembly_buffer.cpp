/*
 * Keeps received chunks by offset and hands them out from the front, with head_ marking the first
 * unread one. In ordered mode chunks may overlap, and repeated bytes are cut off when reading
 * reaches them; in unordered mode received_ filters them on insert. Inserts that store data end in
 * within_bounds, which may copy the chunks into merged runs. buffered_ and allocated_ cover the
 * chunks from head_ on, so code that moves head_ must adjust them too.
 */
#include "quic/ranges/reassembly_buffer.hpp"

#include <algorithm>

namespace korvane::quic {

void ReassemblyBuffer::drop_read_chunks() {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
}

void ReassemblyBuffer::push(Chunk chunk) {
    buffered_ += chunk.bytes.size();
    allocated_ += chunk.allocation;
    // Runs before the search below because it may shift the chunks and reset head_.
    compact_read_chunks();
    if (chunks_.size() == head_ || chunks_.back().offset <= chunk.offset) {
        chunks_.push_back(std::move(chunk));
        return;
    }
    // upper_bound puts the chunk behind those of equal offset, keeping arrival order: a new offset
    // 10 goes third into 5, 10, 20.
    const auto at = std::upper_bound(chunks_.begin() + static_cast<std::ptrdiff_t>(head_), chunks_.end(), chunk.offset,
                                     [](std::uint64_t offset, const Chunk& c) { return offset < c.offset; });
    chunks_.insert(at, std::move(chunk));
}

ReassemblyBuffer::Chunk ReassemblyBuffer::pop() {
    Chunk chunk = std::move(chunks_[head_]);
    ++head_;
    buffered_ -= chunk.bytes.size();
    allocated_ -= chunk.allocation;
    return chunk;
}

bool ReassemblyBuffer::insert(std::uint64_t offset, SharedBytes bytes, std::uint64_t payload_length) {
    const std::uint64_t stop = offset + bytes.size();
    if (appends_at(offset) && !bytes.empty()) {
        // Ordered reading, bytes right at or past the end of everything
        // received: they go behind the last chunk as they are.
        return append(offset, std::move(bytes), payload_length);
    }
    end_ = std::max(end_, stop);
    if (!received_) {
        if (stop <= bytes_read_) return true;  // entirely old
        // With 100 bytes read, 30 bytes at offset 90 lose their first 10 and are stored as [100,
        // 120).
        if (offset < bytes_read_) {
            bytes = bytes.slice_from(static_cast<std::size_t>(bytes_read_ - offset));
            offset = bytes_read_;
        }
        if (!bytes.empty()) push(Chunk{offset, std::move(bytes), payload_length});
    } else {
        // Keep only the parts not received before, each as its own chunk
        // (the chunks are not part of the range set, so they go in while
        // the overlaps are walked).
        std::uint64_t cursor = offset;
        auto keep = [&](std::uint64_t s, std::uint64_t e) {
            push(Chunk{s, bytes.slice(static_cast<std::size_t>(s - offset), static_cast<std::size_t>(e - s)),
                       payload_length});
        };
        // With [0, 5) and [8, 10) received, inserting [3, 12) reports [3, 5) and [8, 10) as seen,
        // so [5, 8) and [10, 12) are kept.
        auto overlaps = received_->insert_with_overlaps(offset, stop);
        while (const std::optional<ByteRange> seen = overlaps.next_overlap()) {
            if (seen->first > cursor) keep(cursor, seen->first);
            cursor = std::max(cursor, seen->second);
        }
        overlaps.finish();
        if (cursor < stop) keep(cursor, stop);
    }
    return within_bounds();
}

bool ReassemblyBuffer::compact() {
    defragment();
    // defragment leaves head_ at 0, so the vector's size is the chunk count. A false result does
    // not take the inserted bytes out again.
    return chunks_.size() <= kMaxChunksAfterCompaction;
}

void ReassemblyBuffer::defragment() {
    std::vector<Chunk> sorted(std::make_move_iterator(chunks_.begin() + static_cast<std::ptrdiff_t>(head_)),
                              std::make_move_iterator(chunks_.end()));
    chunks_.clear();
    head_ = 0;
    buffered_ = 0;
    allocated_ = 0;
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
        // Chunks [0, 10), [5, 15) and [20, 30) become [0, 15) and [20, 30): the second adds only
        // its last 5 bytes. For bytes held twice, the copy already in the run stays.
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

void ReassemblyBuffer::take_front(std::size_t length, StreamChunk& out) {
    Chunk& front = chunks_[head_];
    if (front.bytes.size() <= length) {
        ++head_;
        buffered_ -= front.bytes.size();
        allocated_ -= front.allocation;
        // In unordered mode this total counts the bytes handed out and no longer marks a read
        // offset.
        bytes_read_ += front.bytes.size();
        out.offset = front.offset;
        out.bytes = std::move(front.bytes);
        return;
    }
    // The rest stays buffered, still holding its packet buffer.
    out.offset = front.offset;
    out.bytes = front.bytes.slice(0, length);
    // Cutting [100, 130) at 10 hands out [100, 110) and leaves [110, 130). allocated_ stays as it
    // is, since the chunk's whole allocation is subtracted when its last part goes.
    front.offset += length;
    front.bytes = front.bytes.slice_from(length);
    buffered_ -= length;
    bytes_read_ += length;
}

std::optional<StreamChunk> ReassemblyBuffer::read(std::size_t max_length) {
    StreamChunk chunk;
    if (!read_into(max_length, chunk)) return std::nullopt;
    return chunk;
}

bool ReassemblyBuffer::read_into_general(std::size_t max_length, StreamChunk& chunk) {
    // Ordered reading trims what was read before lazily and stops at a gap.
    if (!received_ && (!trim_front_to_read() || chunks_[head_].offset > bytes_read_)) return false;
    if (head_ == chunks_.size()) return false;
    take_front(max_length, chunk);
    return true;
}

bool ReassemblyBuffer::trim_front_to_read() {
    while (head_ < chunks_.size()) {
        Chunk& front = chunks_[head_];
        if (front.offset + front.bytes.size() > bytes_read_) {
            if (front.offset < bytes_read_) {
                const std::uint64_t seen = bytes_read_ - front.offset;
                front.bytes = front.bytes.slice_from(static_cast<std::size_t>(seen));
                // The next chunk may now start below the front one: after [90, 120) is cut to 100,
                // a following [92, 110) is unchanged. chunks_disjoint detects this.
                front.offset = bytes_read_;
                buffered_ -= seen;
            }
            return true;
        }
        (void)pop();  // wholly read already
    }
    return false;
}

bool ReassemblyBuffer::chunks_disjoint() const {
    // Chunks are by offset, but the front one may have been cut by reads.
    for (std::size_t i = head_ + 1; i < chunks_.size(); ++i) {
        if (chunks_[i].offset < chunks_[i - 1].offset + chunks_[i - 1].bytes.size()) return false;
    }
    return true;
}

void ReassemblyBuffer::make_unordered() {
    if (received_) return;
    // Disjoint chunks keep their packet buffers; only overlapping ones are
    // copied into tight runs.
    (void)trim_front_to_read();
    if (!chunks_disjoint()) defragment();
    compact_read_chunks();
    received_.emplace();
    // Bytes already handed out count as received, so a retransmission of them is not stored and
    // delivered again. Ordered reading has consumed exactly [0, bytes_read_) at this point.
    if (bytes_read_ > 0) received_->insert_range(0, bytes_read_);
    for (std::size_t i = head_; i < chunks_.size(); ++i)
        received_->insert_range(chunks_[i].offset, chunks_[i].offset + chunks_[i].bytes.size());
}

// end_, bytes_read_ and received_ survive, so later inserts are still judged against them.
void ReassemblyBuffer::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    head_ = 0;
    buffered_ = 0;
    allocated_ = 0;
}

void ReassemblyBuffer::reset() {
    // Set aside because the assignment below replaces every field; clear destroys the chunks but
    // keeps the capacity.
    std::vector<Chunk> room = std::move(chunks_);
    room.clear();
    if (room.capacity() > kCompactReadChunks) room = {};
    *this = ReassemblyBuffer();
    chunks_ = std::move(room);
}

}  // namespace korvane::quic
