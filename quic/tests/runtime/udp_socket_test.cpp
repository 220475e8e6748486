/*
 * Sends and receives real datagrams over loopback through a wrapped UDP socket, while a subclass
 * of its system-call layer refuses options or injects send errors. The table-driven cases submit
 * one payload, then compare what the socket reported with what a plain receiving socket got, and
 * check whether segmentation offload is still on. The coroutine scenarios run under a
 * single-threaded runtime and check that a refused send or an empty receive is followed by a
 * wakeup from the reactor. Descriptors given to the wrapper belong to it from then on; the tests
 * close the others themselves.
 */
#include "quic/runtime/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/runtime/runtime_binding.hpp"

namespace korvane::quic::runtime {
namespace {

namespace rt = platform::runtime;

// One send as the kernel would see it.
struct SendCall {
    std::size_t number = 0;  // 1 for the first send of the test
    // Set when the message carries a UDP_SEGMENT control message, meaning that one call hands the
    // kernel several datagrams.
    bool segmented = false;
};

// The real system calls, except that segmentation offload can be refused
// when the socket is prepared and a send can be made to fail on demand.
class FaultyOps final : public udp::SocketOps {
public:
    bool refuse_offload = false;
    // Returns the errno the send should fail with, or nullopt to let the real call go ahead. Tests
    // replace it between sends, so it is looked up anew on each call.
    std::function<std::optional<int>(const SendCall&)> fault = [](const SendCall&) { return std::nullopt; };
    // Counts attempts, not successes: a send that the fault makes fail still uses up a number.
    std::size_t sends = 0;

    udp::SysResult<std::size_t> send_message(int fd, const ::msghdr& message) override {
        SendCall call{++sends, false};
        // CMSG_NXTHDR takes non-const pointers, hence the casts; the loop itself only reads the
        // headers.
        for (const ::cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
             c = CMSG_NXTHDR(const_cast<::msghdr*>(&message), const_cast<::cmsghdr*>(c)))
            call.segmented = call.segmented || (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT);
        // Returning before the real call means a failed send never reaches the receiver, so the
        // datagrams it counts are exactly those that passed the fault.
        if (auto error = fault(call)) return std::unexpected(std::error_code(*error, std::system_category()));
        return SocketOps::send_message(fd, message);
    }

    udp::SysResult<void> set_option(int fd, int level, int name, int value) override {
        // Other options still reach the kernel, so the socket is prepared as usual apart from
        // offload.
        if (refuse_offload && level == SOL_UDP && name == UDP_SEGMENT)
            return std::unexpected(std::error_code(ENOPROTOOPT, std::system_category()));
        return SocketOps::set_option(fd, level, name, value);
    }
};

// Port 0 lets the kernel choose a free port, so tests running in parallel do not collide. If
// socket() fails, bind() gets -1 and fails too, so the one expectation reports both. The caller
// owns the descriptor.
int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    EXPECT_EQ(::bind(fd, any.data(), static_cast<socklen_t>(any.size())), 0);
    return fd;
}

asio::ip::udp::endpoint bound_to(int fd) {
    asio::ip::udp::endpoint endpoint;
    // capacity() covers the storage for the largest address, whereas size() of a fresh endpoint
    // covers only its current family.
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    ::getsockname(fd, endpoint.data(), &length);
    return endpoint;
}

// Datagram sizes that reached a plain receiving socket.
std::vector<std::size_t> drain(int fd) {
    std::vector<std::size_t> sizes;
    // Larger than any UDP payload, so recv() never truncates and its result is the datagram's true
    // size.
    std::vector<std::uint8_t> buffer(65536);
    pollfd wait{fd, POLLIN, 0};
    // Stops after 100 ms without a datagram. The wait starts over for each one, and even a test
    // that expects nothing to arrive spends those 100 ms here.
    while (::poll(&wait, 1, 100) > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) break;
        sizes.push_back(static_cast<std::size_t>(n));
    }
    return sizes;
}

// Submit reports how many bytes were taken; SendNow reports only success or failure, so its rows
// are checked through what arrives.
enum class Operation { Submit, SendNow };

// One case: the payload is segments * segment_size bytes, cut by the socket into datagrams of
// segment_size.
struct Row {
    const char* name;
    Operation operation;
    // False makes FaultyOps refuse UDP_SEGMENT while the socket is being wrapped.
    bool offload;
    std::size_t segments;
    std::size_t segment_size;
    std::function<std::optional<int>(const SendCall&)> fault;
    // Bytes accepted, or the error.
    std::expected<std::size_t, std::errc> result;
    std::size_t datagrams_received;
    std::size_t batch_after;  // max_batch_datagrams afterwards
};

std::optional<int> never(const SendCall&) {
    return std::nullopt;
}

class Submission : public ::testing::TestWithParam<Row> {};

TEST_P(Submission, ReportsWhatTheSocketTook) {
    const Row& row = GetParam();
    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    auto ops = std::make_shared<FaultyOps>();
    // Has to be set before wrapping, because the assertion on max_batch_datagrams() below expects
    // the refusal to show as soon as the socket exists.
    ops->refuse_offload = !row.offload;
    const int receiver = loopback_socket();
    auto socket = binding.wrap_udp_socket(loopback_socket(), ops);
    ASSERT_TRUE(socket) << socket.error().message();
    ASSERT_EQ((*socket)->max_batch_datagrams() > 1, row.offload);
    // Installed only after wrapping, so the injected error can hit nothing but the sends of the
    // case itself.
    ops->fault = row.fault;

    // The lower bound of 1 matters for the row with segment size 0: it still gets a one-byte
    // payload, so the zero size is what gets rejected and not an empty buffer.
    std::vector<std::uint8_t> contents(row.segments * std::max<std::size_t>(row.segment_size, 1), 0x5a);
    udp::UdpTransmit transmit{bound_to(receiver), EcnCodepoint::Ect0, contents, row.segment_size, std::nullopt};
    if (row.operation == Operation::Submit) {
        auto taken = (*socket)->submit_datagrams(transmit);
        if (row.result) {
            ASSERT_TRUE(taken) << taken.error().message();
            EXPECT_EQ(*taken, *row.result);
        } else {
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error(), row.result.error());
        }
    } else {
        // The row's result is not compared here, since this call returns no byte count. With
        // EMSGSIZE it must report success although nothing arrives.
        auto sent = (*socket)->send_datagram_now(transmit);
        EXPECT_TRUE(sent) << sent.error().message();
    }
    const auto sizes = drain(receiver);
    EXPECT_EQ(sizes.size(), row.datagrams_received);
    // For a successful Submit the bytes that arrived must equal the bytes reported: three
    // datagrams of 1200 for a reported 3600. In the other cases the sum is checked against the
    // number of datagrams, which is 0 in the failing rows.
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}),
              row.result && row.operation == Operation::Submit ? *row.result : sizes.size() * row.segment_size);
    EXPECT_EQ((*socket)->max_batch_datagrams(), row.batch_after);
    ::close(receiver);
}

// With EINVAL or EIO only the segmented call fails; the plain sends after it pass, so all bytes
// arrive and the batch size drops to 1. ENOBUFS on a segmented send is returned instead, and
// offload stays on. If the fourth separate send fails, the three before it count: 3 * 1200 = 3600
// and no error. Only a failure of the first send surfaces as one. Of forty segments 32 are taken,
// 32 * 1000 = 32000, so a caller has to look at the count to know what is left.
INSTANTIATE_TEST_SUITE_P(
    Rows, Submission,
    ::testing::Values(
        Row{"offload_takes_ten_segments_in_one_call", Operation::Submit, true, 10, 1200, never, 12000, 10,
            udp::kMaxOffloadSegments},
        Row{"einval_sends_one_by_one_and_switches_offload_off", Operation::Submit, true, 10, 1200,
            [](const SendCall& c) { return c.segmented ? std::optional<int>(EINVAL) : std::nullopt; }, 12000, 10, 1},
        Row{"eio_sends_one_by_one_and_switches_offload_off", Operation::Submit, true, 3, 1200,
            [](const SendCall& c) { return c.segmented ? std::optional<int>(EIO) : std::nullopt; }, 3600, 3, 1},
        Row{"fourth_of_ten_fails", Operation::Submit, false, 10, 1200,
            [](const SendCall& c) { return c.number == 4 ? std::optional<int>(EPERM) : std::nullopt; }, 3600, 3, 1},
        Row{"forty_segments_send_thirty_two", Operation::Submit, false, 40, 1000, never, 32000, 32, 1},
        Row{"first_separate_send_fails", Operation::Submit, false, 10, 1200,
            [](const SendCall&) { return std::optional<int>(ENETUNREACH); },
            std::unexpected(std::errc::network_unreachable), 0, 1},
        Row{"other_error_of_an_offloaded_send_is_returned", Operation::Submit, true, 10, 1200,
            [](const SendCall&) { return std::optional<int>(ENOBUFS); }, std::unexpected(std::errc::no_buffer_space), 0,
            udp::kMaxOffloadSegments},
        Row{"segment_size_zero_is_invalid_input", Operation::Submit, true, 1, 0, never,
            std::unexpected(std::errc::invalid_argument), 0, udp::kMaxOffloadSegments},
        Row{"too_large_for_the_path_counts_as_sent", Operation::SendNow, true, 1, 1200,
            [](const SendCall&) { return std::optional<int>(EMSGSIZE); }, 1200, 0, udp::kMaxOffloadSegments}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSocket, SendNowLogsOtherErrorsAtMostOncePerInterval) {
    platform::logging::TestSink sink;
    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    auto ops = std::make_shared<FaultyOps>();
    // EPERM is swallowed by send_datagram_now: both calls below still return success, and the log
    // is the only trace of the failure.
    ops->fault = [](const SendCall&) { return std::optional<int>(EPERM); };
    auto socket = binding.wrap_udp_socket(loopback_socket(), ops);
    ASSERT_TRUE(socket);
    std::vector<std::uint8_t> contents(100);
    // Port 9 needs no listener, as the fault returns before the real send.
    udp::UdpTransmit transmit{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), std::nullopt, contents,
                              std::nullopt, std::nullopt};
    EXPECT_TRUE((*socket)->send_datagram_now(transmit));
    EXPECT_TRUE((*socket)->send_datagram_now(transmit));
    // The second failure follows at once, within the same interval, and must not be logged again.
    EXPECT_EQ(sink.count(udp::kUdpTarget, "UDP send failed"), 1u);
}

// The shared pointers are taken by value so that the coroutine frame keeps socket and ops alive
// across its suspension. Checks use EXPECT with explicit guards because the ASSERT macros contain
// a plain return, which a coroutine does not allow.
rt::Task<void> would_block_scenario(std::shared_ptr<UdpSocket> socket, std::shared_ptr<FaultyOps> ops) {
    rt::Notify notify;
    const Waker waker = Waker::for_notify(notify);
    std::vector<std::uint8_t> contents(100);
    const udp::UdpTransmit transmit{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), std::nullopt,
                                    contents, std::nullopt, std::nullopt};
    auto poller = socket->create_writability_poller();
    // Establishes that the socket starts out writable, so the pending result further down can only
    // come from the refused sends.
    EXPECT_TRUE(poller.poll_socket_writable(waker).is_ready()) << "a fresh socket takes sends";

    // Twice: the second wait is made on the state the first one left.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ops->fault = [](const SendCall&) { return std::optional<int>(EAGAIN); };
        auto refused = socket->submit_datagrams(transmit);
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error(), std::errc::resource_unavailable_try_again);
        }
        EXPECT_FALSE(socket->send_datagram_now(transmit)) << "send_datagram_now reports would-block";
        ops->fault = never;

        // The poller now waits for the reactor, which finds the (really
        // writable) socket ready and wakes the task.
        EXPECT_TRUE(poller.poll_socket_writable(waker).is_pending());
        // The pending poll above left the waker behind; without it nothing would notify this task
        // and the test would hang here.
        co_await notify.notified();
        auto ready = poller.poll_socket_writable(waker);
        EXPECT_TRUE(ready.is_ready());
        if (ready.is_ready()) {
            EXPECT_TRUE(ready.value());
        }
    }
}

// Receives on an empty socket wait, and each wait ends with the next
// datagram: one after another on the same socket.
rt::Task<void> receive_waits_scenario(std::shared_ptr<UdpSocket> socket, int sender) {
    rt::Notify notify;
    const Waker waker = Waker::for_notify(notify);
    // One 2048-byte slice for each message of a batch. The spans point into this vector, so it
    // must not be resized while they are in use.
    std::vector<std::uint8_t> storage(udp::kReceiveBatchSize * 2048);
    std::vector<std::span<std::uint8_t>> buffers;
    for (std::size_t i = 0; i < udp::kReceiveBatchSize; ++i)
        buffers.push_back(std::span<std::uint8_t>(storage).subspan(i * 2048, 2048));
    std::vector<udp::ReceiveMeta> meta(udp::kReceiveBatchSize);
    const auto local = socket->local_address();
    EXPECT_TRUE(local);
    if (!local) co_return;
    // The rounds send 100, 200 and 300 bytes, so a length left in meta by an earlier round cannot
    // pass for the current one.
    for (std::size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Must come before the send: this poll finds nothing and registers the waker that the
        // datagram then triggers. It also proves that the previous round left nothing queued.
        EXPECT_TRUE(socket->receive_datagrams(waker, buffers, meta).is_pending());
        const std::vector<std::uint8_t> datagram(100 * round, static_cast<std::uint8_t>(round));
        EXPECT_EQ(
            ::sendto(sender, datagram.data(), datagram.size(), 0, local->data(), static_cast<socklen_t>(local->size())),
            static_cast<ssize_t>(datagram.size()));
        co_await notify.notified();
        auto received = socket->receive_datagrams(waker, buffers, meta);
        EXPECT_TRUE(received.is_ready());
        if (!received.is_ready() || !received.value()) continue;
        // One datagram per round, although the buffers could take a whole batch.
        EXPECT_EQ(*received.value(), 1u);
        EXPECT_EQ(meta[0].len, datagram.size());
    }
}

TEST(UdpSocket, WouldBlockMakesThePollerWaitForTheReactor) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    auto ops = std::make_shared<FaultyOps>();
    // The test keeps its own reference to ops, since the scenario swaps the fault while the socket
    // is using it.
    auto socket = binding.wrap_udp_socket(loopback_socket(), ops);
    ASSERT_TRUE(socket);
    auto outcome = runtime.block_on(would_block_scenario(*socket, ops));
    ASSERT_TRUE(outcome) << outcome.error();
}

TEST(UdpSocket, EachReceiveWaitEndsWithTheNextDatagram) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    auto socket = binding.wrap_udp_socket(loopback_socket(), std::make_shared<FaultyOps>());
    ASSERT_TRUE(socket);
    const int sender = loopback_socket();
    auto outcome = runtime.block_on(receive_waits_scenario(*socket, sender));
    ::close(sender);
    ASSERT_TRUE(outcome) << outcome.error();
}

TEST(UdpSocket, WrappingFailsAndClosesWhatIsNotAUdpSocket) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    RuntimeBinding binding(runtime.handle(), rt::system_clock());
    int pair[2];
    // A Unix datagram socket is a valid descriptor of the right type but the wrong address family.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    auto wrapped = binding.wrap_udp_socket(pair[0]);
    EXPECT_FALSE(wrapped);
    // F_GETFD fails on a descriptor that is not open. Wrapping takes ownership even when it fails,
    // so the test must close only the other end.
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1) << "the refused descriptor is closed";
    ::close(pair[1]);
}

}  // namespace
}  // namespace korvane::quic::runtime
