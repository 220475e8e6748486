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

// Receive areas: while the receiver or any view of a datagram in an area
// holds it (a packet, a frozen stream chunk), it is never handed out again,
// so the socket cannot write over bytes still in use; once the last view
// goes the same area comes back, and a full pool with every area held
// gives none.
TEST(PacketBufferPool, AnAreaComesBackOnlyOnceItsLastViewGoes) {
    PacketBufferPool pool(2);
    auto first = pool.take_free(64);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->size(), 64u);
    for (std::size_t i = 0; i < first->size(); ++i)
        (*first)[i] = static_cast<std::uint8_t>(i);
    PacketBytes datagram(first, 10, 4);
    SharedBytes chunk = PacketBytes(first, 20, 3).freeze();
    const std::uint8_t* const first_bytes = first->data();
    first.reset();
    EXPECT_EQ(bytes_of(datagram.span()), (std::vector<std::uint8_t>{10, 11, 12, 13}));

    auto second = pool.take_free(64);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->data(), first_bytes);
    EXPECT_EQ(pool.take_free(64), nullptr);

    datagram = PacketBytes();
    EXPECT_EQ(pool.take_free(64), nullptr) << "a frozen chunk still views the first area";
    EXPECT_EQ(bytes_of(chunk.span()), (std::vector<std::uint8_t>{20, 21, 22}));
    chunk = SharedBytes();
    auto again = pool.take_free(64);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->data(), first_bytes);
    EXPECT_EQ(pool.pooled(), 2u);
}

// A view stays inside its owner's bytes whatever range it is given.
TEST(PacketBufferPool, AViewIsClippedToItsArea) {
    auto area = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4});
    EXPECT_EQ(bytes_of(PacketBytes(area, 2, 10).span()), (std::vector<std::uint8_t>{3, 4}));
    EXPECT_TRUE(PacketBytes(area, 9, 1).empty());
    EXPECT_TRUE(PacketBytes(nullptr, 0, 1).empty());
}

}  // namespace
}  // namespace korvane::quic
