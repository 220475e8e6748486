/*
 * Keeps the peer's ids in a ring where the cursor slot holds the id in use and the offset is that
 * id's sequence number. Inserting places an id by its distance from the offset, and both insertion
 * with a retirement and a switch to a spare advance cursor and offset together. The cursor slot
 * must stay filled, because the accessors dereference it unchecked.
 */
#include "quic/cid/remote_id_queue.hpp"

#include <algorithm>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

RemoteIdQueue::RemoteIdQueue(const ConnectionId& initial) {
    slots_[0] = Slot{initial, std::nullopt};
}

RemoteIdQueue::InsertResult RemoteIdQueue::insert_remote_id(const IssuedId& issued, std::uint64_t retire_prior_to) {
    if (issued.sequence < offset_) {
        return AlreadyRetired{};
    }
    const std::uint64_t k = retire_prior_to > offset_ ? retire_prior_to - offset_ : 0;
    // The limit is the window as it will stand after retiring k ids: at offset 0 with
    // retire-prior-to 2, sequences up to 6 fit.
    if (issued.sequence - offset_ >= k + kSlots) {
        return OverLimit{};
    }
    const std::size_t slot = (cursor_ + (issued.sequence - offset_)) % kSlots;
    if (retire_prior_to <= offset_) {
        slots_[slot] = Slot{issued.id, issued.reset_token};
        return Accepted{};
    }

    // Insertion is limited to offset + 5 + k above, so the new id lands in
    // a slot that the retirement below empties or leaves alone.
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(k, kSlots); ++i) {
        slots_[(cursor_ + i) % kSlots].reset();
    }
    slots_[slot] = Slot{issued.id, issued.reset_token};
    cursor_ = (cursor_ + k) % kSlots;
    std::uint64_t extra = 0;
    // Skips gaps left by ids that have not arrived. From offset 0, sequence 3 with retire-prior-to
    // 2 empties slots 0 and 1, finds slot 2 empty and settles on slot 3, so extra is 1 and the
    // offset becomes 3.
    while (!slots_[cursor_]) {
        if (++extra >= kSlots) {
            invariant_failed("it is impossible to retire a CID without supplying a new one");
        }
        cursor_ = (cursor_ + 1) % kSlots;
    }
    const std::uint64_t old_offset = offset_;
    offset_ = retire_prior_to + extra;
    const auto& token = slots_[cursor_]->token;
    if (!token) {
        invariant_failed("non-initial CID missing reset token");
    }
    // The range is capped at five numbers, as the ring never held more, even when the offset jumps
    // much further.
    return Accepted{std::pair{RetiredRange{old_offset, std::min(old_offset + kSlots, offset_)}, *token}};
}

std::optional<std::pair<ResetToken, RetiredRange>> RemoteIdQueue::next_remote_id() {
    for (std::size_t d = 1; d < kSlots; ++d) {
        const std::size_t index = (cursor_ + d) % kSlots;
        if (!slots_[index]) {
            continue;
        }
        if (!slots_[index]->token) {
            invariant_failed("non-initial CID missing reset token");
        }
        slots_[cursor_].reset();
        const std::uint64_t old_offset = offset_;
        offset_ += d;
        cursor_ = index;
        return std::pair{*slots_[index]->token, RetiredRange{old_offset, old_offset + d}};
    }
    return std::nullopt;
}

}  // namespace korvane::quic
