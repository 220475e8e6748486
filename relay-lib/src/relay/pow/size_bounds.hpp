// Upper bounds on the bytes a mined block turns into once it is wrapped in a
// signed envelope or a signed routed packet. Send paths compute them before
// mining, to reserve emission credit, and while packaging, to size builders.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::relay::pow {

enum class SizeBoundError : std::uint8_t {
    EnvelopeCapacityOverflow,
    NoOuterHop,
    RouteTooLong,
    RoutedBlockOverflow,
    RawPayloadTooLarge,
    PacketBoundOverflow,
};

std::string_view to_string(SizeBoundError error);

inline constexpr std::size_t max_route_entries = 6;

// The lengths the envelope builder passes, in its order.
struct EnvelopeLengths {
    std::uint64_t signer_key;
    std::uint64_t signature;
    std::uint64_t block;
    std::uint64_t target;
    std::uint64_t command_signature;
    std::uint64_t command_key;
    std::uint64_t first_route_entry;
};

std::expected<std::uint64_t, SizeBoundError> block_size_bound(const EnvelopeLengths& lengths);

// The parts of a routed block that size its signed routed packet.
struct RoutedBlockShape {
    std::uint64_t pub_key;
    std::uint64_t prev_hash;
    std::uint64_t data;
    std::optional<std::uint64_t> signature;
    std::span<const std::vector<std::uint8_t>> route;
    bool express;
};

std::expected<std::uint64_t, SizeBoundError> packet_size_bound(const RoutedBlockShape& block);

}  // namespace korvane::relay::pow
