// A routed block built in place: for a sender that seals its payload
// straight into the block it sends, in a builder it keeps from packet to
// packet, instead of into a buffer of its own that the block's encoder then
// copies. The bytes are those `encode_block` makes of the same fields; the
// session packet seal builds its blocks this way.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "relay/wire/routed_block.hpp"

namespace korvane::relay::wire {

inline constexpr std::size_t kInPlaceRouteEntries = 4;

// A block without a signature. `start` clears the builder (which keeps its
// storage) and writes every field but the scalars; the caller fills
// `data()` and then `finish`es the table. Nothing else may use the builder
// in between.
class BlockInPlace {
public:
    // Fails with "block builder capacity overflow", also for a route of more
    // than kInPlaceRouteEntries entries.
    static std::expected<BlockInPlace, std::string> start(flatbuffers::FlatBufferBuilder& builder,
                                                          std::span<const std::span<const std::uint8_t>> route,
                                                          std::string_view pub_key, const Difficulty& difficulty,
                                                          std::span<const std::uint8_t> prev_hash,
                                                          std::size_t data_size);

    std::span<std::uint8_t> data() const { return data_; }

    // The finished bytes; they borrow from the builder until its next use.
    std::span<const std::uint8_t> finish(std::uint64_t index, std::uint64_t nonce, std::int64_t timestamp);

private:
    BlockInPlace() = default;

    flatbuffers::FlatBufferBuilder* builder_ = nullptr;
    flatbuffers::uoffset_t route_ = 0;
    flatbuffers::uoffset_t pub_key_ = 0;
    flatbuffers::uoffset_t diff_ = 0;
    flatbuffers::uoffset_t prev_hash_ = 0;
    flatbuffers::uoffset_t data_offset_ = 0;
    bool express_ = false;
    std::span<std::uint8_t> data_;
};

}  // namespace korvane::relay::wire
