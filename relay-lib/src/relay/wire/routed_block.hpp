// Routed block: the relay network's unit of authored, proof-of-work-stamped
// content. This module owns the owned Block record, its builder and reader,
// the zero-copy verified view that envelope readers check under their own
// limits, and the 13-byte packed difficulty a block carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/pow/difficulty.hpp"
#include "wire/finished_buffer.hpp"
#include "wire/verified_buffer.hpp"

// Generated from routed_block.fbs and only declared here: code that reads these
// tables includes their generated header itself.
namespace korvane::relay::schema {
struct Block;
}  // namespace korvane::relay::schema

namespace korvane::relay::wire {

using pow::Difficulty;

// A verified Block table over the caller's bytes (or over an aligned copy
// when the caller's bytes cannot be read in place: the 8-byte fields need
// 8-byte alignment, and a block nested in an envelope is only 4-aligned).
class BlockView {
public:
    std::span<const std::uint8_t> bytes() const { return buffer_.bytes(); }

    std::expected<Difficulty, std::string> difficulty() const;
    std::string_view pub_key() const;
    std::uint64_t index() const;
    std::uint64_t nonce() const;
    std::int64_t timestamp() const;
    std::span<const std::uint8_t> prev_hash() const;
    std::span<const std::uint8_t> data() const;
    std::optional<std::span<const std::uint8_t>> signature() const;
    std::size_t route_count() const;
    std::span<const std::uint8_t> route_entry(std::size_t i) const;
    bool has_route() const;

private:
    friend std::expected<BlockView, korvane::wire::VerifyError> verify_envelope_block(
        std::span<const std::uint8_t>, const korvane::wire::VerifyLimits&);
    korvane::wire::VerifiedBuffer<schema::Block> buffer_;
};

// The owned record; byte strings are copies.
struct Block {
    std::vector<std::vector<std::uint8_t>> route;
    std::string pub_key;
    std::uint64_t index = 0;
    Difficulty difficulty;
    std::vector<std::uint8_t> prev_hash;
    std::uint64_t nonce = 0;  // 0 until mined
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> data;
    std::optional<std::vector<std::uint8_t>> signature;

    // A fresh, unmined block stamped with `now` (nanoseconds since the UNIX
    // epoch; 0 for a clock before the epoch).
    static Block create(std::uint64_t index, std::vector<std::uint8_t> prev_hash, Difficulty difficulty,
                        std::vector<std::vector<std::uint8_t>> route, std::vector<std::uint8_t> data,
                        std::string pub_key, std::chrono::system_clock::time_point now);
    // The same, stamped with the system clock.
    static Block create(std::uint64_t index, std::vector<std::uint8_t> prev_hash, Difficulty difficulty,
                        std::vector<std::vector<std::uint8_t>> route, std::vector<std::uint8_t> data,
                        std::string pub_key);

    // Verifies with the default limits and copies every field out.
    static std::expected<Block, std::string> from_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const Block&, const Block&) = default;
};

// Nanoseconds since the UNIX epoch, 0 before it.
std::int64_t block_timestamp(std::chrono::system_clock::time_point now);

// The Block format, for callers that verify with their own limits.
const korvane::wire::BufferFormat& routed_block_format();

// Verification with caller-chosen limits; reads nothing.
std::expected<BlockView, korvane::wire::VerifyError> verify_envelope_block(std::span<const std::uint8_t> bytes,
                                                                           const korvane::wire::VerifyLimits& limits);

// verify_envelope_block with the default limits, failing as text.
std::expected<BlockView, std::string> parse_block_view(std::span<const std::uint8_t> bytes);

// The difficulty of a block from its 13 packed bytes (more are ignored) and
// its express byte, checked against the difficulty bounds.
std::expected<Difficulty, std::string> parse_block_difficulty(std::span<const std::uint8_t> diff_bytes,
                                                              std::uint8_t express_byte);

// The initial builder capacity of a block with these field lengths: 269 +
// pub_key + prev_hash + data + signature + (entry + 64) per route entry;
// nothing when it overflows or exceeds 2,147,483,648 bytes.
std::optional<std::uint64_t> block_builder_capacity(std::uint64_t pub_key, std::uint64_t prev_hash, std::uint64_t data,
                                                    std::uint64_t signature, std::uint64_t route_bytes,
                                                    std::uint64_t route_entries);

// The finished bytes of a block; fails only on "block builder capacity overflow".
std::expected<korvane::wire::FinishedBuffer, std::string> encode_block(const Block& block);

}  // namespace korvane::relay::wire
