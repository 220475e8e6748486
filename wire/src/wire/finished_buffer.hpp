// A finished FlatBuffers build, owned: what every encoder of our formats
// hands on, so that the bytes can be sent, shared or kept without a copy.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace korvane::wire {

// The builder's owned bytes; the encoded message runs from the head (where
// the builder finished) to the end of its storage.
class FinishedBuffer {
public:
    explicit FinishedBuffer(flatbuffers::DetachedBuffer buffer) : buffer_(std::move(buffer)) {}
    // Takes the finished bytes out of `builder`, leaving it empty.
    static FinishedBuffer take(flatbuffers::FlatBufferBuilder& builder) { return FinishedBuffer(builder.Release()); }

    std::span<const std::uint8_t> bytes() const { return {buffer_.data(), buffer_.size()}; }
    std::size_t size() const { return buffer_.size(); }

private:
    flatbuffers::DetachedBuffer buffer_;
};

// The encoded bytes of a finished build.
inline std::span<const std::uint8_t> serializer_finished_bytes(const FinishedBuffer& finished) {
    return finished.bytes();
}

}  // namespace korvane::wire
