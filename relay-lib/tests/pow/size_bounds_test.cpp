#include "relay/pow/size_bounds.hpp"
#include "relay/protocol/constants.hpp"
#include "wire/buffer_verifier.hpp"

#include <gtest/gtest.h>

namespace korvane::relay::pow {
namespace {

using korvane::wire::kMaxBufferBytes;
using protocol::kMaxStreamBytes;
using Route = std::vector<std::vector<std::uint8_t>>;

Route route_of(std::initializer_list<std::size_t> lengths) {
    Route route;
    for (const auto n : lengths) {
        route.emplace_back(n, 0x5A);
    }
    return route;
}

TEST(BlockSizeBound, SumOfLengthsUnderTheCeiling) {
    EXPECT_EQ(block_size_bound({43, 64, 1000, 0, 64, 43, 10}), 1544u);
    EXPECT_EQ(block_size_bound({0, 0, kMaxBufferBytes - 320, 0, 0, 0, 0}), kMaxBufferBytes);
    EXPECT_EQ(block_size_bound({0, 0, kMaxBufferBytes - 319, 0, 0, 0, 0}).error(),
              SizeBoundError::EnvelopeCapacityOverflow);
    EXPECT_EQ(block_size_bound({UINT64_MAX, 64, 1, 0, 0, 0, 0}).error(), SizeBoundError::EnvelopeCapacityOverflow);
    EXPECT_EQ(to_string(SizeBoundError::EnvelopeCapacityOverflow), "envelope builder capacity overflow");
}

TEST(PacketSizeBound, WorkedFigures) {
    // pk 43, prev_hash 32, data 100, one 10-byte hop:
    // f = 43 + 32 + 100 + 13 = 188, l = f + 112 = 300, o = l + 10 + 16 = 326,
    // bound = 10 + 43 + 326 + 144 = 523.
    const Route one_hop = route_of({10});
    RoutedBlockShape block{
        .pub_key = 43, .prev_hash = 32, .data = 100, .signature = std::nullopt, .route = one_hop, .express = false};
    EXPECT_EQ(packet_size_bound(block), 523u);
    block.express = true;
    EXPECT_EQ(packet_size_bound(block), 539u) << "express adds 16";
    // A 64-byte signature: f = 252, l = f + 120 = 372, o = 398, bound 595.
    block.express = false;
    block.signature = 64;
    EXPECT_EQ(packet_size_bound(block), 595u);
    // An empty signature still counts as present.
    block.signature = 0;
    EXPECT_EQ(packet_size_bound(block), 531u);
}

TEST(PacketSizeBound, RouteAndSizeLimits) {
    const Route six = route_of({8, 8, 8, 8, 8, 8});
    const Route seven = route_of({8, 8, 8, 8, 8, 8, 8});
    const Route empty_first = route_of({0, 8});
    const Route none;
    const Route tiny = route_of({1});
    const auto shape = [](const Route& route, std::uint64_t data = 10) {
        return RoutedBlockShape{
            .pub_key = 43, .prev_hash = 0, .data = data, .signature = std::nullopt, .route = route, .express = false};
    };
    EXPECT_TRUE(packet_size_bound(shape(six)));
    EXPECT_EQ(packet_size_bound(shape(seven)).error(), SizeBoundError::RouteTooLong);
    EXPECT_EQ(packet_size_bound(shape(empty_first)).error(), SizeBoundError::NoOuterHop);
    EXPECT_EQ(packet_size_bound(shape(none)).error(), SizeBoundError::NoOuterHop);

    // raw = (43 + 0 + data + 13) + 1 + 43 + 1 + 64 = data + 165.
    EXPECT_TRUE(packet_size_bound(shape(tiny, kMaxStreamBytes - 165)));
    EXPECT_EQ(packet_size_bound(shape(tiny, kMaxStreamBytes - 164)).error(), SizeBoundError::RawPayloadTooLarge);

    EXPECT_EQ(packet_size_bound(shape(tiny, kMaxBufferBytes)).error(), SizeBoundError::RoutedBlockOverflow);
    EXPECT_EQ(packet_size_bound(shape(tiny, UINT64_MAX)).error(), SizeBoundError::RoutedBlockOverflow);

    const std::pair<SizeBoundError, const char*> texts[] = {
        {SizeBoundError::NoOuterHop, "signed routed packet has no outer hop"},
        {SizeBoundError::RouteTooLong, "signed routed packet exceeds the route length limit"},
        {SizeBoundError::RoutedBlockOverflow, "routed block size bound overflow"},
        {SizeBoundError::RawPayloadTooLarge, "signed routed packet raw payload exceeds the wire size limit"},
        {SizeBoundError::PacketBoundOverflow, "signed routed packet size bound overflow"},
    };
    for (const auto& [error, text] : texts) {
        EXPECT_EQ(to_string(error), text);
    }
}

}  // namespace
}  // namespace korvane::relay::pow
