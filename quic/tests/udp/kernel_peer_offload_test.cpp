// Segmentation offload, receive coalescing, ECN and destination addresses
// through the real kernel: a veth pair between two namespaces made by the
// test, with receive coalescing (GRO) on the receiving side.
#include <netinet/udp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/runtime/runtime_binding.hpp"
#include "support/veth_link.hpp"

namespace korvane::quic::udp {
namespace {

namespace rt = platform::runtime;
using runtime::RuntimeBinding;
using runtime::UdpSocket;

// Nine datagrams of 1200 bytes and one of 700 make 9 * 1200 + 700 = 11500 bytes, handed to the
// kernel in one submit.
constexpr std::size_t kSegment = 1200;
constexpr std::size_t kSegments = 10;
constexpr std::size_t kLast = 700;  // the last datagram is shorter

// A receiver without coalescing: the socket layer's probe is refused.
class NoCoalescing final : public SocketOps {
public:
    // Every option but UDP_GRO still goes through the base class, so this socket differs from a
    // system one only in coalescing.
    SysResult<void> set_option(int fd, int level, int name, int value) override {
        if (level == SOL_UDP && name == UDP_GRO)
            return std::unexpected(std::make_error_code(std::errc::no_protocol_option));
        return SocketOps::set_option(fd, level, name, value);
    }
};

// Receives until `wanted` messages arrived (or 5 s passed).
rt::Task<std::vector<ReceiveMeta>> receive(std::shared_ptr<UdpSocket> socket, std::size_t wanted,
                                           std::shared_ptr<std::vector<std::vector<std::uint8_t>>> payloads) {
    // The waker is tied to this object, which lives in the coroutine frame and so outlasts each
    // suspension in the loop.
    rt::Notify notify;
    const runtime::Waker waker = runtime::Waker::for_notify(notify);
    // A coalesced message can hold many datagrams, so every buffer has room for the largest UDP
    // message, not for one segment. The spans below point into this storage, which must not be
    // resized while they are in use.
    std::vector<std::vector<std::uint8_t>> storage(kReceiveBatchSize, std::vector<std::uint8_t>(65536));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<ReceiveMeta> meta(kReceiveBatchSize);
    std::vector<ReceiveMeta> out;
    // The count is of messages, not datagrams: a coalesced message counts once. One call may
    // deliver several, so the result can hold more than was asked for.
    while (out.size() < wanted) {
        auto polled = socket->receive_datagrams(waker, buffers, meta);
        if (polled.is_pending()) {
            // The time limit starts anew at each wait. When it passes, the messages received so
            // far are returned and the caller's size check fails. A wake carries no data, so the
            // loop polls again.
            auto woken = co_await rt::timeout(*rt::system_clock(), std::chrono::seconds(5), notify.notified());
            if (!woken) break;
            continue;
        }
        // A fatal gtest assertion contains a plain return, which a coroutine may not use, so the
        // check only records the failure and the next line leaves the loop.
        EXPECT_TRUE(polled.value()) << polled.value().error().message();
        if (!polled.value()) break;
        // The payload is copied out, cut to its received length, because the next receive call
        // reuses the same buffers.
        for (std::size_t i = 0; i < *polled.value(); ++i) {
            out.push_back(meta[i]);
            payloads->emplace_back(storage[i].begin(), storage[i].begin() + static_cast<std::ptrdiff_t>(meta[i].len));
        }
    }
    co_return out;
}

TEST(KernelPeerUdpOffload, SegmentedTransmitArrivesAsDatagramsOrAsOneCoalescedMessage) {
    auto made = test::VethLink::create();
    // A host that cannot offer the link skips the test; any other error in making it fails the
    // test.
    if (!made && made.error().skip) GTEST_SKIP() << made.error().reason;
    ASSERT_TRUE(made) << made.error().reason;
    const auto& link = **made;
    ASSERT_TRUE(link.enable_gro(1)) << link.enable_gro(1).error();

    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    // The lambda returns a value, so it cannot use fatal assertions. A failed step yields a null
    // socket instead, and the assertion after the three calls stops the test.
    auto wrap = [&](int side, std::shared_ptr<SocketOps> ops) {
        auto fd = link.udp_socket(side);
        EXPECT_TRUE(fd) << fd.error();
        auto socket = binding.wrap_udp_socket(fd.value_or(-1), std::move(ops));
        EXPECT_TRUE(socket) << socket.error().message();
        return socket.value_or(nullptr);
    };
    auto sender = wrap(0, system_socket_ops());
    auto plain = wrap(1, std::make_shared<NoCoalescing>());
    auto coalescing = wrap(1, system_socket_ops());
    ASSERT_TRUE(sender && plain && coalescing);
    ASSERT_GT(sender->max_batch_datagrams(), 1u) << "the kernel offers segmentation offload";
    EXPECT_FALSE(sender->may_fragment()) << "don't-fragment is set";
    // The refused probe must show up as a limit of one segment for each message.
    EXPECT_EQ(plain->max_receive_segments(), 1u);
    ASSERT_GT(coalescing->max_receive_segments(), 1u);

    // Each datagram starts with its index.
    std::vector<std::uint8_t> contents((kSegments - 1) * kSegment + kLast);
    // Every byte holds the index of its datagram: bytes 0 to 1199 are 0, and bytes 10800 to 11499
    // are 9.
    for (std::size_t i = 0; i < contents.size(); ++i)
        contents[i] = static_cast<std::uint8_t>(i / kSegment);
    const auto from = sender->local_address().value();
    // A fatal assertion in here leaves only the lambda, and the test goes on to its receive
    // checks.
    auto send_to = [&](const std::shared_ptr<UdpSocket>& to, EcnCodepoint ecn) {
        const UdpTransmit transmit{to->local_address().value(), ecn, contents, kSegment,
                                   asio::ip::address(test::VethLink::address(0))};
        auto taken = sender->submit_datagrams(transmit);
        ASSERT_TRUE(taken) << taken.error().message();
        EXPECT_EQ(*taken, contents.size());
    };
    // The two sends carry different ECN marks, so a fixed value in the receive path could not
    // satisfy both checks.
    send_to(plain, EcnCodepoint::Ect0);
    send_to(coalescing, EcnCodepoint::Ce);

    auto plain_payloads = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    auto separate = runtime.block_on(receive(plain, kSegments, plain_payloads));
    ASSERT_TRUE(separate);
    ASSERT_EQ(separate->size(), kSegments);
    for (std::size_t i = 0; i < kSegments; ++i) {
        const ReceiveMeta& m = (*separate)[i];
        // Index 9 is the last datagram, with 700 bytes; the nine before it have 1200.
        EXPECT_EQ(m.len, i + 1 < kSegments ? kSegment : kLast) << i;
        // A stride equal to the length means that the message holds a single datagram.
        EXPECT_EQ(m.stride, m.len);
        EXPECT_EQ(m.ecn, EcnCodepoint::Ect0);
        EXPECT_EQ(m.dst_ip, asio::ip::address(test::VethLink::address(1)));
        EXPECT_EQ(m.source, from);
        EXPECT_EQ((*plain_payloads)[i].front(), i);
    }

    auto coalesced_payloads = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    // One message is awaited, as all ten datagrams should come merged. Its stride of 1200 splits
    // the 11500 bytes back into nine full datagrams and a rest of 700.
    auto coalesced = runtime.block_on(receive(coalescing, 1, coalesced_payloads));
    ASSERT_TRUE(coalesced);
    ASSERT_EQ(coalesced->size(), 1u);
    const ReceiveMeta& m = coalesced->front();
    EXPECT_EQ(m.len, contents.size());
    EXPECT_EQ(m.stride, kSegment);
    EXPECT_EQ(m.ecn, EcnCodepoint::Ce);
    EXPECT_EQ(m.dst_ip, asio::ip::address(test::VethLink::address(1)));
    EXPECT_EQ(m.source, from);
    EXPECT_EQ(coalesced_payloads->front(), contents);
}

}  // namespace
}  // namespace korvane::quic::udp
