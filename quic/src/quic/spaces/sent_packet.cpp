/*
 * Stores sent-packet records in a power-of-two ring, where a record's offset is its number minus
 * `base_` and its slot is `head_` plus that offset, masked. Records are built and destroyed by
 * hand in raw slot bytes, so `present` must match exactly which slots hold a live object.
 * Inserting widens the span at either end and may grow the ring; erasing narrows it again, so the
 * first and last slots of a non-empty span are occupied.
 */
#include "quic/spaces/sent_packet.hpp"

#include <bit>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {

// Records further apart than this are a caller fault: packet numbers are
// handed out one after another, with single numbers skipped now and then.
constexpr std::size_t kMaxSpan = std::size_t{1} << 24;
constexpr std::size_t kFirstSlots = 16;

}  // namespace

std::pair<SentPacketMap::iterator, bool> SentPacketMap::try_emplace(std::uint64_t number, SentPacketRecord&& record) {
    std::size_t offset = 0;
    if (size_ == 0) {
        reserve_span(1);
        head_ = 0;
        base_ = number;
        span_ = 1;
    } else if (number < base_) {
        const std::uint64_t before = base_ - number;
        if (before >= kMaxSpan - span_) {
            invariant_failed("assertion failed: sent packet numbers within the ring's reach");
        }
        reserve_span(span_ + static_cast<std::size_t>(before));
        // Has to follow reserve_span, which may change the mask and reset `head_`. Stepping back
        // wraps: with 16 slots, `head_` 0 and two numbers to add in front, the new head is slot
        // 14.
        head_ = (head_ - static_cast<std::size_t>(before)) & (slots_.size() - 1);
        base_ = number;
        span_ += static_cast<std::size_t>(before);
    } else if (number - base_ < span_) {
        offset = static_cast<std::size_t>(number - base_);
        if (present(offset)) {
            // `record` has not been moved from here, so the caller can still use it.
            return {iterator(this, offset), false};
        }
    } else {
        if (number - base_ >= kMaxSpan) {
            invariant_failed("assertion failed: sent packet numbers within the ring's reach");
        }
        offset = static_cast<std::size_t>(number - base_);
        reserve_span(offset + 1);
        span_ = offset + 1;
    }
    Slot& s = slots_[index(offset)];
    ::new (static_cast<void*>(s.bytes)) value_type(number, std::move(record));
    s.present = true;
    ++size_;
    return {iterator(this, offset), true};
}

// Iterators hold offsets from `base_`, so removing the front record shifts what other iterators
// point to. Continue from the returned one.
SentPacketMap::iterator SentPacketMap::erase(iterator it) {
    const std::size_t offset = it.offset_;
    Slot& s = slots_[index(offset)];
    slot(offset)->~value_type();
    s.present = false;
    --size_;
    // Handled first because the trimming loops below stop only at a remaining record.
    if (size_ == 0) {
        span_ = 0;
        head_ = 0;
        return end();
    }
    if (offset == 0) {
        // Give up the empty slots in front; the next record is the new front.
        while (!present(0)) {
            head_ = (head_ + 1) & (slots_.size() - 1);
            ++base_;
            --span_;
        }
        return begin();
    }
    if (offset + 1 == span_) {
        while (!present(span_ - 1)) {
            --span_;
        }
        return end();
    }
    return iterator(this, next_present(offset + 1));
}

// Keeps the slots for reuse. The destructor relies on this too, since a Slot does not destroy the
// record in its bytes.
void SentPacketMap::clear() {
    for (std::size_t offset = 0; offset < span_; ++offset) {
        Slot& s = slots_[index(offset)];
        if (s.present) {
            slot(offset)->~value_type();
            s.present = false;
        }
    }
    size_ = 0;
    span_ = 0;
    head_ = 0;
}

SentPacketMap::value_type& SentPacketMap::checked(std::size_t offset) {
    if (offset == span_) {
        invariant_failed("assertion failed: sent packet recorded");
    }
    return *slot(offset);
}

const SentPacketMap::value_type& SentPacketMap::checked(std::size_t offset) const {
    if (offset == span_) {
        invariant_failed("assertion failed: sent packet recorded");
    }
    return *slot(offset);
}

void SentPacketMap::reserve_span(std::size_t span) {
    if (span <= slots_.size()) {
        return;
    }
    // Rounding up to a power of two keeps the mask in index() valid, so a span of 17 gets 32
    // slots. Records land at their plain offsets, which is why `head_` becomes 0 afterwards;
    // pointers to them no longer hold.
    std::vector<Slot> grown(std::bit_ceil(std::max(span, kFirstSlots)));
    for (std::size_t offset = 0; offset < span_; ++offset) {
        Slot& from = slots_[index(offset)];
        if (from.present) {
            value_type* record = slot(offset);
            ::new (static_cast<void*>(grown[offset].bytes)) value_type(std::move(*record));
            grown[offset].present = true;
            record->~value_type();
            from.present = false;
        }
    }
    slots_.swap(grown);
    head_ = 0;
}

}  // namespace korvane::quic
