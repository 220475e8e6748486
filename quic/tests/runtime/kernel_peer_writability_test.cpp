// The writability poller against a really full send buffer: the sender's
// veth device holds its datagrams in a slow token-bucket queue, which keeps
// them charged to the small send buffer until the link drains them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/runtime/runtime_binding.hpp"
#include "support/veth_link.hpp"

namespace korvane::quic::runtime {
namespace {

namespace rt = platform::runtime;

// Together 96,000 bytes of payload, several times what the shrunken send buffer can hold, so the
// sender has to block along the way.
constexpr std::size_t kDatagrams = 80;
constexpr std::size_t kSize = 1200;

struct Tally {
    std::size_t attempts = 0;
    std::size_t sent = 0;
    std::size_t would_block = 0;
    std::size_t pending_polls = 0;
    // Polls that answered ready right after a would-block.
    std::size_t ready_after_would_block = 0;
    bool stalled = false;
};

// Polls for writability before every submit and tallies the outcomes. A pending poll waits for the
// waker and then polls again; a ready one allows a single attempt. The loop ends when all
// datagrams are accepted, on a stall or on an unexpected error.
rt::Task<Tally> send_all(std::shared_ptr<UdpSocket> socket, asio::ip::udp::endpoint to) {
    // Declared before the waker and the poller, so it is destroyed after both of them.
    rt::Notify notify;
    const Waker waker = Waker::for_notify(notify);
    auto poller = socket->create_writability_poller();
    std::vector<std::uint8_t> contents(kSize, 0x42);
    const udp::UdpTransmit transmit{to, std::nullopt, contents, std::nullopt, std::nullopt};
    Tally tally;
    bool just_blocked = false;
    while (tally.sent < kDatagrams) {
        auto writable = poller.poll_socket_writable(waker);
        if (writable.is_pending()) {
            ++tally.pending_polls;
            // Cleared here so that only a ready answer directly after a refusal, with no pending
            // poll between, is counted below.
            just_blocked = false;
            // The time limit turns a lost wakeup into a recorded stall instead of a test that
            // hangs.
            auto woken = co_await rt::timeout(*rt::system_clock(), std::chrono::seconds(10), notify.notified());
            if (!woken) {
                tally.stalled = true;
                break;
            }
            continue;
        }
        EXPECT_TRUE(writable.value()) << writable.value().error().message();
        if (just_blocked) ++tally.ready_after_would_block;
        ++tally.attempts;
        auto taken = socket->submit_datagrams(transmit);
        if (taken) {
            ++tally.sent;
            just_blocked = false;
        } else if (taken.error() == std::errc::resource_unavailable_try_again) {
            // The refused datagram is not counted as sent, so the loop offers it again after the
            // next ready poll.
            ++tally.would_block;
            just_blocked = true;
        } else {
            ADD_FAILURE() << taken.error().message();
            break;
        }
    }
    co_return tally;
}

TEST(KernelPeerUdpWritability, FullSendBufferKeepsThePollerPendingUntilTheLinkDrains) {
    auto made = test::VethLink::create();
    if (!made && made.error().skip) GTEST_SKIP() << made.error().reason;
    ASSERT_TRUE(made) << made.error().reason;
    const auto& link = **made;
    // About 2 ms per datagram, with room for all of them in the queue.
    auto shaped = link.run("tc", 0,
                           {"qdisc", "add", "dev", test::VethLink::device(0), "root", "tbf", "rate", "5mbit", "burst",
                            "1600", "limit", "1000000"});
    // Without the slow queue the buffer might never fill, so the test is skipped rather than
    // failed.
    if (!shaped) GTEST_SKIP() << "no token-bucket queue on this kernel: " << shaped.error();

    auto sender_fd = link.udp_socket(0);
    auto receiver_fd = link.udp_socket(1);
    ASSERT_TRUE(sender_fd && receiver_fd);
    const int small = 8192;  // the kernel doubles it
    ASSERT_EQ(::setsockopt(*sender_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const asio::ip::udp::endpoint to(test::VethLink::address(1), test::bound_port(*receiver_fd));

    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    auto socket = binding.wrap_udp_socket(*sender_fd);
    ASSERT_TRUE(socket) << socket.error().message();
    auto tally = runtime.block_on(send_all(*socket, to));
    ASSERT_TRUE(tally) << tally.error();

    EXPECT_FALSE(tally->stalled) << "the poller woke once the link drained";
    EXPECT_EQ(tally->sent, kDatagrams);
    // Guards the checks below: with no refusal at all they would hold without having tested
    // anything.
    EXPECT_GT(tally->would_block, 0u) << "the send buffer really filled";
    EXPECT_EQ(tally->ready_after_would_block, 0u) << "after a would-block the poller first answers pending";
    // Any other submit error would leave one attempt in neither count.
    EXPECT_EQ(tally->attempts, tally->sent + tally->would_block);
    // Not an equality, since a wakeup may be followed by another pending poll without a new
    // attempt.
    EXPECT_LE(tally->would_block, tally->pending_polls) << "each refusal is followed by a wait, not a retry";

    // Every datagram reaches the receiver once the link drains.
    std::size_t received = 0;
    std::vector<std::uint8_t> buffer(2048);
    pollfd wait{*receiver_fd, POLLIN, 0};
    // At about 2 ms each, 80 datagrams need some 160 ms, so two seconds of silence means no more
    // are coming and ends the loop.
    while (received<kDatagrams&& ::poll(&wait, 1, 2000)> 0) {
        // Empties the socket without blocking: recv returns -1 once nothing is queued, and control
        // goes back to poll.
        while (::recv(*receiver_fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
            ++received;
    }
    EXPECT_EQ(received, kDatagrams);
    ::close(*receiver_fd);
}

}  // namespace
}  // namespace korvane::quic::runtime
