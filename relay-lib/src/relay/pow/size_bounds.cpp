#include "relay/pow/size_bounds.hpp"

#include <initializer_list>

#include "relay/protocol/constants.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::relay::pow {

namespace {

// Sum with the ceiling as part of the check: nothing past the largest
// FlatBuffers buffer (2^31 bytes) is a size.
std::optional<std::uint64_t> bounded_sum(std::initializer_list<std::uint64_t> parts) {
    std::uint64_t total = 0;
    for (const std::uint64_t part : parts) {
        if (__builtin_add_overflow(total, part, &total) || total > korvane::wire::kMaxBufferBytes) {
            return std::nullopt;
        }
    }
    return total;
}

}  // namespace

std::string_view to_string(SizeBoundError error) {
    switch (error) {
        case SizeBoundError::EnvelopeCapacityOverflow: return "envelope builder capacity overflow";
        case SizeBoundError::NoOuterHop: return "signed routed packet has no outer hop";
        case SizeBoundError::RouteTooLong: return "signed routed packet exceeds the route length limit";
        case SizeBoundError::RoutedBlockOverflow: return "routed block size bound overflow";
        case SizeBoundError::RawPayloadTooLarge: return "signed routed packet raw payload exceeds the wire size limit";
        case SizeBoundError::PacketBoundOverflow: return "signed routed packet size bound overflow";
    }
    return {};
}

std::expected<std::uint64_t, SizeBoundError> block_size_bound(const EnvelopeLengths& l) {
    const auto bound = bounded_sum(
        {320, l.signer_key, l.signature, l.block, l.target, l.command_signature, l.command_key, l.first_route_entry});
    if (!bound) {
        return std::unexpected(SizeBoundError::EnvelopeCapacityOverflow);
    }
    return *bound;
}

std::expected<std::uint64_t, SizeBoundError> packet_size_bound(const RoutedBlockShape& block) {
    if (block.route.empty() || block.route.front().empty()) {
        return std::unexpected(SizeBoundError::NoOuterHop);
    }
    if (block.route.size() > max_route_entries) {
        return std::unexpected(SizeBoundError::RouteTooLong);
    }
    const std::uint64_t first_hop = block.route.front().size();

    const auto fields = bounded_sum({block.pub_key, block.prev_hash, block.data, 13, block.signature.value_or(0)});
    if (!fields) {
        return std::unexpected(SizeBoundError::RoutedBlockOverflow);
    }
    auto outer = bounded_sum({block.express ? 16u : 0u, *fields, block.signature ? 120u : 112u});
    std::uint64_t route_bytes = 0;
    for (const auto& entry : block.route) {
        if (outer) {
            outer = bounded_sum({*outer, entry.size(), 16});
        }
        route_bytes += entry.size();  // at most six entries, each already bounded through `outer`
    }
    if (!outer) {
        return std::unexpected(SizeBoundError::RoutedBlockOverflow);
    }

    const auto raw = bounded_sum({*fields, route_bytes, block.pub_key, first_hop, 64});
    if (!raw) {
        return std::unexpected(SizeBoundError::PacketBoundOverflow);
    }
    if (*raw > protocol::kMaxStreamBytes) {
        return std::unexpected(SizeBoundError::RawPayloadTooLarge);
    }
    const auto bound = bounded_sum({first_hop, block.pub_key, *outer, 144});
    if (!bound) {
        return std::unexpected(SizeBoundError::PacketBoundOverflow);
    }
    return *bound;
}

}  // namespace korvane::relay::pow
