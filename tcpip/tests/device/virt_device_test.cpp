// The virtual device between the runner's interface and the stack's
// queues: every token holds one outbound place, a received packet comes
// only with a place for its reply, and unused tokens give their place
// back; packet storage circulates through the stack's pool; a turn's
// held transmissions reach the queue together, a grant step's bytes at a
// time and the rest when it hands them over.
#include "tcpip/device/virt_device.hpp"

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip {
namespace {

using device::Packet;
using device::VirtDevice;
namespace runtime = platform::runtime;

// A device with its outbound queue of `capacity` and an ingress queue of 4.
struct Device {
    static Device make(std::size_t capacity = 2) {
        auto [tx, rx] = runtime::mpsc::channel<Packet>(capacity);
        return Device{std::move(rx), VirtDevice::create(std::move(tx), 4, 1504)};
    }
    std::optional<runtime::mpsc::Receiver<Packet>> outbound;
    VirtDevice::Parts parts;
    VirtDevice& device() { return *parts.device; }
};

TEST(VirtDevice, AReceivedPacketComesWithAPlaceForItsReply) {
    Device d = Device::make();
    EXPECT_EQ(d.device().mtu(), 1504u);
    d.parts.ingress_available->store(true);
    EXPECT_FALSE(d.device().receive().has_value());
    // Nothing waited: the flag is cleared and the place given back.
    EXPECT_FALSE(d.device().has_more_ingress());
    EXPECT_EQ(d.parts.ingress.capacity(), 4u);

    ASSERT_TRUE(d.parts.ingress.try_send(Packet{1}).has_value());
    ASSERT_TRUE(d.parts.ingress.try_send(Packet{2}).has_value());
    {
        auto first = d.device().receive();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->packet, Packet{1});
        std::move(first->reply).consume(Packet{9});
    }
    {
        // Dropped unused: its place goes back.
        auto second = d.device().receive();
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->packet, Packet{2});
    }
    EXPECT_EQ(d.outbound->try_receive(), Packet{9});
    EXPECT_FALSE(d.outbound->try_receive().has_value());
    EXPECT_TRUE(d.device().has_transmit_room());
}

TEST(VirtDevice, AFullOutboundQueueHoldsBackReceiptAndTransmission) {
    Device d = Device::make(1);
    ASSERT_TRUE(d.parts.ingress.try_send(Packet{1}).has_value());
    auto token = d.device().transmit();
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(d.device().has_transmit_room());
    // With no place left for a reply, the packet stays in the ingress queue.
    EXPECT_FALSE(d.device().receive().has_value());
    EXPECT_FALSE(d.device().transmit().has_value());
    std::move(*token).consume(Packet{7});

    runtime::Runtime rt(runtime::Runtime::current_thread());
    auto room = rt.spawn(d.device().wait_transmit_room());
    rt.run_until_idle();
    EXPECT_FALSE(room.is_finished());
    EXPECT_EQ(d.outbound->try_receive(), Packet{7});
    rt.run_until_idle();
    ASSERT_TRUE(room.is_finished());
    const auto joined = rt.block_on(room.join());
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_TRUE(**joined);

    auto received = d.device().receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->packet, Packet{1});
}

TEST(VirtDevice, ReceivedPacketsLendTheirStorageToWhatTheDeviceSends) {
    auto pool = std::make_shared<device::PacketPool>(2);
    auto [tx, rx] = runtime::mpsc::channel<Packet>(4);
    auto parts = VirtDevice::create(std::move(tx), 4, 1504, pool);
    VirtDevice& device = *parts.device;

    Packet received(1504, 0x11);
    const std::uint8_t* storage = received.data();
    device.recycle(std::move(received));
    auto token = device.transmit();
    ASSERT_TRUE(token.has_value());
    // An acknowledgement does not take a segment's buffer, a segment does.
    const Packet small = token->buffer(60);
    EXPECT_EQ(small.size(), 60u);
    EXPECT_NE(small.data(), storage);
    Packet large = token->buffer(1400);
    EXPECT_EQ(large.size(), 1400u);
    EXPECT_EQ(large.data(), storage);
    std::move(*token).consume(std::move(large));
    EXPECT_EQ(rx.try_receive()->size(), 1400u);
    // A buffer too small for a request stays for a later one it fits.
    Packet middling(600);
    const std::uint8_t* kept = middling.data();
    pool->give(std::move(middling));
    EXPECT_EQ(pool->take(1500).size(), 1500u);
    EXPECT_EQ(pool->kept(), 1u);
    EXPECT_EQ(pool->take(600).data(), kept);

    // Beyond its limit the pool lets buffers go.
    for (int i = 0; i < 3; ++i) {
        pool->give(Packet(1504));
        pool->give(Packet(40));
    }
    EXPECT_EQ(pool->kept(), 4u);
}

TEST(VirtDevice, PoolKeepsLargeBuffersWithinItsByteBudget) {
    // Room for many buffers, but 4 KiB of large ones: three segments of
    // 1,504 bytes do not fit together, acknowledgements do not count.
    device::PacketPool pool(16, 4096);
    for (int i = 0; i < 3; ++i) {
        pool.give(Packet(1504));
        pool.give(Packet(40));
    }
    EXPECT_EQ(pool.kept(), 5u);
    // A buffer taken out makes room for one given back.
    const std::uint8_t* kept = nullptr;
    {
        Packet taken = pool.take(1504);
        kept = taken.data();
        pool.give(std::move(taken));
    }
    EXPECT_EQ(pool.kept(), 5u);
    EXPECT_EQ(pool.take(1504).data(), kept);
    pool.give(Packet(1504));
    pool.give(Packet(1504));
    EXPECT_EQ(pool.kept(), 5u);
}

TEST(VirtDevice, HeldTransmissionsReachTheQueueInOrderWhenHandedOver) {
    Device d = Device::make(3);
    d.device().hold_transmissions();
    for (std::uint8_t i = 1; i <= 3; ++i) {
        auto token = d.device().transmit();
        ASSERT_TRUE(token.has_value());
        std::move(*token).consume(Packet{i});
    }
    // Each held packet keeps its place: the queue is empty and has no room.
    EXPECT_FALSE(d.outbound->try_receive().has_value());
    EXPECT_FALSE(d.device().has_transmit_room());
    EXPECT_FALSE(d.device().transmit().has_value());

    d.device().hand_over_transmissions();
    for (std::uint8_t i = 1; i <= 3; ++i)
        EXPECT_EQ(d.outbound->try_receive(), Packet{i});
    // Past the hand-over a packet goes at once.
    auto token = d.device().transmit();
    ASSERT_TRUE(token.has_value());
    std::move(*token).consume(Packet{4});
    EXPECT_EQ(d.outbound->try_receive(), Packet{4});
}

TEST(VirtDevice, HeldTransmissionsGoTogetherOnceTheyCarryAGrantStep) {
    Device d = Device::make(8);
    d.device().hold_transmissions();
    const auto send = [&](std::size_t size, std::uint8_t mark) {
        auto token = d.device().transmit();
        ASSERT_TRUE(token.has_value());
        Packet packet(size, mark);
        std::move(*token).consume(std::move(packet));
    };
    const std::size_t half = device::VirtDevice::kHandOverBytes / 2;
    // Short of a grant step the packets wait; the one that reaches it sends
    // them all, in order, and holding goes on.
    send(half, 1);
    EXPECT_FALSE(d.outbound->try_receive().has_value());
    send(half - 1, 2);
    EXPECT_FALSE(d.outbound->try_receive().has_value());
    send(1, 3);
    for (std::uint8_t mark = 1; mark <= 3; ++mark) {
        auto packet = d.outbound->try_receive();
        ASSERT_TRUE(packet.has_value()) << int{mark};
        EXPECT_EQ(packet->front(), mark);
    }
    EXPECT_FALSE(d.outbound->try_receive().has_value());
    // One packet of a grant step or more goes at once; the count starts
    // again after each hand-over.
    send(device::VirtDevice::kHandOverBytes, 4);
    EXPECT_EQ(d.outbound->try_receive().value().front(), 4);
    send(half, 5);
    EXPECT_FALSE(d.outbound->try_receive().has_value());
    d.device().hand_over_transmissions();
    EXPECT_EQ(d.outbound->try_receive().value().front(), 5);
}

TEST(VirtDevice, NobodyReadingTheOutputEndsTheWaitForRoom) {
    Device d = Device::make(1);
    d.outbound.reset();
    runtime::Runtime rt(runtime::Runtime::current_thread());
    EXPECT_EQ(rt.block_on(d.device().wait_transmit_room()), runtime::JoinResult<bool>(false));
}

}  // namespace
}  // namespace korvane::tcpip
