// The payload part of a batched-sender member: owned bytes, or a finished
// build (korvane::wire::FinishedBuffer, what every relay encoder hands on)
// that the batched sender shares between the members pointing into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "wire/finished_buffer.hpp"

namespace korvane::relay::wire {

// One batched-sender member's payload: owned bytes, or a shared finished
// build, plus how many bytes of it were already written.
class BatchPayloadBuffer {
public:
    explicit BatchPayloadBuffer(std::vector<std::uint8_t> owned) : storage_(std::move(owned)) {}
    explicit BatchPayloadBuffer(std::shared_ptr<const korvane::wire::FinishedBuffer> shared)
        : storage_(std::move(shared)) {}

    // The payload bytes not yet written. A read position past the end (which
    // the sender never produces) reads as nothing left.
    std::span<const std::uint8_t> unread() const {
        const auto all = whole();
        return read_position < all.size() ? all.subspan(read_position) : std::span<const std::uint8_t>{};
    }

    // Bytes already consumed from the front.
    std::size_t read_position = 0;

private:
    std::span<const std::uint8_t> whole() const {
        if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&storage_)) return *owned;
        const auto& shared = std::get<std::shared_ptr<const korvane::wire::FinishedBuffer>>(storage_);
        return shared ? shared->bytes() : std::span<const std::uint8_t>{};
    }

    std::variant<std::vector<std::uint8_t>, std::shared_ptr<const korvane::wire::FinishedBuffer>> storage_;
};

// The number of unread payload bytes of a member.
inline std::size_t encoded_len(const BatchPayloadBuffer& member) {
    return member.unread().size();
}

}  // namespace korvane::relay::wire
