// Reading a received buffer in place, the one way every reader of our
// FlatBuffers formats does it: place the bytes where the format's fields can
// be read (borrowed when already aligned, else an aligned private copy),
// verify them, and only then take the root table.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "wire/buffer_verifier.hpp"

namespace korvane::wire {

template <typename Root>
class VerifiedBuffer;

// Verifies `bytes` as `format` and takes its root table, with the bytes placed
// at `alignment`. A reader that never reads fields wider than 4 bytes in place
// places them at kVerifyBaseAlignment and so avoids a copy.
template <typename Root>
std::expected<VerifiedBuffer<Root>, VerifyError> verify_root_at(const BufferFormat& format,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::size_t alignment, const VerifyLimits& limits = {});

// A verified buffer and its root table. The table points into the bytes the
// buffer keeps: the caller's own (which must outlive it) or its private copy.
// `Root` may be a forward-declared generated table until `root()` is used.
template <typename Root>
class VerifiedBuffer {
public:
    VerifiedBuffer() = default;

    const Root& root() const { return *root_; }
    const Root* operator->() const { return root_; }
    std::span<const std::uint8_t> bytes() const { return storage_.bytes(); }
    // The placed bytes, for a reader that hands them on with a borrowed view.
    const AlignedBytes& storage() const { return storage_; }

private:
    template <typename R>
    friend std::expected<VerifiedBuffer<R>, VerifyError> verify_root_at(const BufferFormat&,
                                                                        std::span<const std::uint8_t>, std::size_t,
                                                                        const VerifyLimits&);
    AlignedBytes storage_;
    const Root* root_ = nullptr;
};

// Places `bytes` at `alignment` (AlignedBytes::borrow_or_copy) and verifies
// them as a buffer of `format`; the placed bytes once they pass.
std::expected<AlignedBytes, VerifyError> place_and_verify(const BufferFormat& format,
                                                          std::span<const std::uint8_t> bytes, std::size_t alignment,
                                                          const VerifyLimits& limits);

template <typename Root>
std::expected<VerifiedBuffer<Root>, VerifyError> verify_root_at(const BufferFormat& format,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::size_t alignment, const VerifyLimits& limits) {
    auto placed = place_and_verify(format, bytes, alignment, limits);
    if (!placed) return std::unexpected(std::move(placed.error()));
    VerifiedBuffer<Root> out;
    out.storage_ = std::move(*placed);
    out.root_ = flatbuffers::GetRoot<Root>(out.storage_.bytes().data());
    return out;
}

// The same at the format's own alignment, so that any field can be read in
// place: what a reader asks for unless it knows better.
template <typename Root>
std::expected<VerifiedBuffer<Root>, VerifyError> verify_root(const BufferFormat& format,
                                                             std::span<const std::uint8_t> bytes,
                                                             const VerifyLimits& limits = {}) {
    return verify_root_at<Root>(format, bytes, format.alignment(), limits);
}

}  // namespace korvane::wire
