#include "quic/coding/packet_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::quic {
namespace {

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) {
    return {span.begin(), span.end()};
}

// A buffer still viewed (a packet split off it, stream data frozen out of
// it) is never written again; once the last view goes it is reused.
TEST(PacketBufferPool, ReusesOnlyBuffersNoOneHolds) {
    PacketBufferPool pool(4);
    const std::vector<std::uint8_t> first{1, 2, 3, 4};
    const std::vector<std::uint8_t> second{9, 8, 7};
    auto packet = pool.copy_in(first);
    auto tail = packet.split_off(2);
    const SharedBytes frozen = tail.freeze();
    packet = PacketBytes();
    tail = PacketBytes();
    for (int i = 0; i < 16; ++i) {
        auto other = pool.copy_in(second);
        EXPECT_EQ(bytes_of(other.span()), second);
    }
    EXPECT_EQ(bytes_of(frozen.span()), (std::vector<std::uint8_t>{3, 4}));
    EXPECT_EQ(pool.pooled(), 2u);
}

// Past its capacity, with every buffer held, a datagram gets its own.
TEST(PacketBufferPool, FullPoolStillTakesEveryDatagram) {
    PacketBufferPool pool(2);
    std::vector<PacketBytes> held;
    for (std::uint8_t i = 0; i < 5; ++i) {
        const std::vector<std::uint8_t> datagram(100, i);
        held.push_back(pool.copy_in(datagram));
    }
    EXPECT_EQ(pool.pooled(), 2u);
    for (std::uint8_t i = 0; i < 5; ++i) {
        EXPECT_EQ(bytes_of(held[i].span()), std::vector<std::uint8_t>(100, i));
    }
}

}  // namespace
}  // namespace korvane::quic
