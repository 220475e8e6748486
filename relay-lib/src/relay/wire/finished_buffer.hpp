// Finished FlatBuffers builds and the payload part of a batched-sender
// member. Every relay encoder hands its output on as a FinishedBuffer; the
// batched sender shares one between the members that point into it.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace korvane::relay::wire {

// The builder's owned bytes; the encoded message runs from the head (where
// the builder finished) to the end of its storage.
class FinishedBuffer {
 public:
  explicit FinishedBuffer(flatbuffers::DetachedBuffer buffer) : buffer_(std::move(buffer)) {}
  // Takes the finished bytes out of `builder`, leaving it empty.
  static FinishedBuffer take(flatbuffers::FlatBufferBuilder& builder) {
    return FinishedBuffer(builder.Release());
  }

  std::span<const std::uint8_t> bytes() const { return {buffer_.data(), buffer_.size()}; }
  std::size_t size() const { return buffer_.size(); }

 private:
  flatbuffers::DetachedBuffer buffer_;
};

// The encoded bytes of a finished build.
inline std::span<const std::uint8_t> serializer_finished_bytes(const FinishedBuffer& finished) {
  return finished.bytes();
}

// One batched-sender member's payload: owned bytes, or a shared finished
// build, plus how many bytes of it were already written.
class BatchPayloadBuffer {
 public:
  explicit BatchPayloadBuffer(std::vector<std::uint8_t> owned) : storage_(std::move(owned)) {}
  explicit BatchPayloadBuffer(std::shared_ptr<const FinishedBuffer> shared)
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
    const auto& shared = std::get<std::shared_ptr<const FinishedBuffer>>(storage_);
    return shared ? shared->bytes() : std::span<const std::uint8_t>{};
  }

  std::variant<std::vector<std::uint8_t>, std::shared_ptr<const FinishedBuffer>> storage_;
};

// The number of unread payload bytes of a member.
inline std::size_t encoded_len(const BatchPayloadBuffer& member) { return member.unread().size(); }

}  // namespace korvane::relay::wire
