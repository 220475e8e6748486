// What a connection remembers of one sent packet until it is acknowledged,
// declared lost or forgotten: when it left, on which path, what it carried
// and what to send again if it is lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quic/congestion/controller.hpp"
#include "quic/spaces/frames_to_resend.hpp"
#include "quic/streams/pending_frames.hpp"
#include "quic/timing/duration.hpp"

namespace korvane::quic {

// The STREAM frames of one packet. The first kInline are kept in place:
// a packet of full-sized data carries one or two (the end of one stream
// and the start of the next), one of small messages a few more, so only a
// packet of many tiny frames allocates.
class StreamFrameList {
public:
    static constexpr std::size_t kInline = 4;

    void push_back(const streams::StreamFrameRecord& record) {
        if (count_ < kInline) {
            inline_[count_++] = record;
        } else {
            rest_.push_back(record);
        }
    }
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_ + rest_.size(); }
    template <typename F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < count_; ++i) {
            f(inline_[i]);
        }
        for (const auto& r : rest_) {
            f(r);
        }
    }

private:
    std::array<streams::StreamFrameRecord, kInline> inline_{};
    std::uint8_t count_ = 0;
    std::vector<streams::StreamFrameRecord> rest_;
};

struct SentPacketRecord {
    std::optional<std::uint64_t> largest_acknowledged;
    Instant time_sent;
    // The controller's delivery state for packets it counted.
    std::optional<congestion::SendRecord> delivery;
    StreamFrameList stream_frames;
    std::uint64_t path_id = 0;
    FramesToResendPtr retransmits;
    std::uint16_t size = 0;  // bytes counted in flight
    bool ack_eliciting = false;
};

// A space's sent packets by number, in order. Packet numbers only grow, so
// the records sit in a ring of slots indexed by number from the oldest one
// kept: recording a packet fills the next slot, settling one empties its
// slot, and empty slots at either end are given up at once. Lookups are an
// index computation and the storage is kept, so sending and acknowledging at
// a steady rate allocates nothing. Numbers between the oldest and the newest
// record that are no longer (or never were) recorded cost one empty slot
// each until the records around them go.
class SentPacketMap {
public:
    using value_type = std::pair<const std::uint64_t, SentPacketRecord>;

    template <bool Const>
    class Iterator {
    public:
        using Map = std::conditional_t<Const, const SentPacketMap, SentPacketMap>;
        using value_type = SentPacketMap::value_type;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        Iterator() = default;
        Iterator(Map* map, std::size_t offset) : map_(map), offset_(offset) {}
        template <bool C = Const, typename = std::enable_if_t<C>>
        Iterator(const Iterator<false>& other) : map_(other.map_), offset_(other.offset_) {}

        reference operator*() const { return *map_->slot(offset_); }
        pointer operator->() const { return &*map_->slot(offset_); }
        Iterator& operator++() {
            offset_ = map_->next_present(offset_ + 1);
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.offset_ == b.offset_; }

    private:
        friend class SentPacketMap;
        template <bool>
        friend class Iterator;
        Map* map_ = nullptr;
        std::size_t offset_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    SentPacketMap() = default;
    SentPacketMap(SentPacketMap&& other) noexcept { swap(other); }
    SentPacketMap& operator=(SentPacketMap&& other) noexcept {
        SentPacketMap moved(std::move(other));
        swap(moved);
        return *this;
    }
    SentPacketMap(const SentPacketMap&) = delete;
    SentPacketMap& operator=(const SentPacketMap&) = delete;
    ~SentPacketMap() { clear(); }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    iterator begin() { return iterator(this, next_present(0)); }
    iterator end() { return iterator(this, span_); }
    const_iterator begin() const { return const_iterator(this, next_present(0)); }
    const_iterator end() const { return const_iterator(this, span_); }

    iterator find(std::uint64_t number) { return iterator(this, find_offset(number)); }
    const_iterator find(std::uint64_t number) const { return const_iterator(this, find_offset(number)); }
    bool contains(std::uint64_t number) const { return find_offset(number) != span_; }
    SentPacketRecord& at(std::uint64_t number) { return checked(find_offset(number)).second; }
    const SentPacketRecord& at(std::uint64_t number) const { return checked(find_offset(number)).second; }

    // The first record numbered `number` or higher.
    iterator lower_bound(std::uint64_t number) { return iterator(this, bound_offset(number)); }
    const_iterator lower_bound(std::uint64_t number) const { return const_iterator(this, bound_offset(number)); }
    // The first record numbered above `number`.
    iterator upper_bound(std::uint64_t number) {
        return number == UINT64_MAX ? end() : iterator(this, bound_offset(number + 1));
    }
    const_iterator upper_bound(std::uint64_t number) const {
        return number == UINT64_MAX ? end() : const_iterator(this, bound_offset(number + 1));
    }

    // Records `record` under `number` unless one is recorded there already.
    std::pair<iterator, bool> try_emplace(std::uint64_t number, SentPacketRecord&& record);
    std::pair<iterator, bool> emplace(std::uint64_t number, SentPacketRecord&& record) {
        return try_emplace(number, std::move(record));
    }

    // Removes the record at `it`; the record after it.
    iterator erase(iterator it);
    void clear();

private:
    struct Slot {
        alignas(value_type) unsigned char bytes[sizeof(value_type)];
        bool present = false;
    };

    std::size_t index(std::size_t offset) const { return (head_ + offset) & (slots_.size() - 1); }
    value_type* slot(std::size_t offset) {
        return std::launder(reinterpret_cast<value_type*>(slots_[index(offset)].bytes));
    }
    const value_type* slot(std::size_t offset) const {
        return std::launder(reinterpret_cast<const value_type*>(slots_[index(offset)].bytes));
    }
    bool present(std::size_t offset) const { return slots_[index(offset)].present; }
    std::size_t next_present(std::size_t offset) const {
        while (offset < span_ && !present(offset)) {
            ++offset;
        }
        return offset;
    }
    std::size_t find_offset(std::uint64_t number) const {
        if (span_ == 0 || number < base_ || number - base_ >= span_ || !present(number - base_)) {
            return span_;
        }
        return static_cast<std::size_t>(number - base_);
    }
    std::size_t bound_offset(std::uint64_t number) const {
        if (number <= base_) {
            return next_present(0);
        }
        if (number - base_ >= span_) {
            return span_;
        }
        return next_present(static_cast<std::size_t>(number - base_));
    }
    value_type& checked(std::size_t offset);
    const value_type& checked(std::size_t offset) const;
    // Room for `span` slots, the records kept in their order.
    void reserve_span(std::size_t span);
    void swap(SentPacketMap& other) noexcept {
        slots_.swap(other.slots_);
        std::swap(head_, other.head_);
        std::swap(span_, other.span_);
        std::swap(size_, other.size_);
        std::swap(base_, other.base_);
    }

    // A power of two slots, or none.
    std::vector<Slot> slots_;
    std::size_t head_ = 0;    // slot of `base_`
    std::size_t span_ = 0;    // slots from `base_` to the newest record, both kept
    std::size_t size_ = 0;    // records
    std::uint64_t base_ = 0;  // number of the oldest record
};

// Bytes and ack-eliciting packets in flight on one path.
struct InFlight {
    std::uint64_t bytes = 0;
    std::uint64_t ack_eliciting = 0;

    void insert(const SentPacketRecord& packet) {
        bytes += packet.size;
        ack_eliciting += packet.ack_eliciting ? 1 : 0;
    }
    void remove(const SentPacketRecord& packet) {
        bytes = bytes >= packet.size ? bytes - packet.size : 0;
        ack_eliciting -= packet.ack_eliciting && ack_eliciting > 0 ? 1 : 0;
    }
};

// The sent-packet figures of the path a packet goes out on.
struct PathSendState {
    std::uint64_t path_id = 0;
    InFlight& in_flight;
    std::optional<std::uint64_t>& first_packet;
};

}  // namespace korvane::quic
