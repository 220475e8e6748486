// A whole built stack against the Linux kernel through a TUN device in a
// namespace made for each test, with a seeded impairment stage in both
// directions: kernel sockets connect to addresses routed into the TUN and
// the test is the stack's application. Bulk data both ways over IPv4 and
// IPv6 with and without loss, reordering and duplication; half-close from
// either side; a reset after the stream's release; zero windows both ways;
// UDP echo, whose packets the kernel checks; ping.
#include "support/kernel_namespace.hpp"
#include "support/stream_io.hpp"
#include "support/tcp_socket_harness.hpp"
#include "support/tun_stack.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace korvane::tcpip {
namespace {

using namespace std::chrono_literals;
using namespace ip_wire;
using test::Bytes;
using test::eventually;
using test::pattern;

const IpEndpoint kService4{Ipv4Address(203, 0, 113, 10), 7};
const IpEndpoint kService6{Ipv6Address(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10), 7};

const IpEndpoint& service(IpVersion family) {
    return family == IpVersion::Ipv4 ? kService4 : kService6;
}

class KernelPeerStack : public test::KernelStackTest {
protected:
    void start(test::TunStackSettings settings) { KernelStackTest::start(std::move(settings), "ks0"); }
    // A TCP stack with the gateway's buffer sizes.
    void start_tcp(test::Impairment to_stack = {}, test::Impairment to_kernel = {}) {
        test::TunStackSettings settings;
        settings.stack.tcp_enabled = true;
        settings.stack.tcp_socket_rx_buffer = 393'216;
        settings.stack.tcp_socket_tx_buffer = 819'200;
        settings.stack.tcp_stream_buffers = stack::TcpStreamBuffers{32'768, 32'768};
        settings.to_stack = to_stack;
        settings.to_kernel = to_kernel;
        start(std::move(settings));
    }

    // A blocking kernel socket connected to `to`, with time limits on every
    // call; `receive_buffer` shrinks the kernel's receive buffer first.
    test::Fd connect_to(const IpEndpoint& to, int receive_buffer = 0) {
        auto fd = ns_->socket(to.address.is_ipv4() ? AF_INET : AF_INET6, SOCK_STREAM);
        EXPECT_TRUE(fd) << fd.error();
        if (!fd) {
            return {};
        }
        const timeval limit{60, 0};
        setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (receive_buffer > 0) {
            setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        const auto address = test::socket_address(to);
        EXPECT_EQ(::connect(fd->get(), address.get(), address.length), 0) << std::strerror(errno);
        return std::move(*fd);
    }

    tcp::AcceptedTcpStream accept() {
        auto accepted = stack_->accept();
        EXPECT_TRUE(accepted.has_value());
        return std::move(*accepted);
    }
};

struct BulkCase {
    std::string name;
    IpVersion family;
    test::Impairment impairment;
    std::size_t bytes;
};

class KernelPeerStackBulk : public KernelPeerStack, public testing::WithParamInterface<BulkCase> {};

// Both directions at once on one connection, each ending with its FIN.
TEST_P(KernelPeerStackBulk, DataBothWaysArrivesByteExact) {
    const BulkCase& c = GetParam();
    test::Impairment back = c.impairment;
    back.seed += 100;
    ASSERT_NO_FATAL_FAILURE(start_tcp(c.impairment, back));
    test::Fd fd = connect_to(service(c.family));
    ASSERT_TRUE(fd);
    tcp::AcceptedTcpStream s = accept();
    EXPECT_EQ(s.destination, service(c.family));

    const Bytes up = pattern(c.bytes, 1);
    const Bytes down = pattern(c.bytes, 2);
    Bytes kernel_got;
    Bytes stack_got;
    int error = -1;
    std::thread kernel_sender([&] {
        EXPECT_EQ(test::send_all(fd.get(), up), up.size());
        ::shutdown(fd.get(), SHUT_WR);
    });
    std::thread kernel_receiver([&] { kernel_got = test::receive_to_end(fd.get(), &error); });
    std::thread stack_reader([&] { stack_got = test::read_to_end(s.stream, 120s); });
    EXPECT_TRUE(test::write_all(s.stream, down, nullptr, 120s));
    EXPECT_FALSE(tcp::poll_shutdown_tcp_stream(s.stream, [] {}));
    kernel_sender.join();
    kernel_receiver.join();
    stack_reader.join();
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(stack_got == up) << stack_got.size() << " of " << up.size();
    EXPECT_TRUE(kernel_got == down) << kernel_got.size() << " of " << down.size();

    const auto counts = stack_->stop_pumps();
    EXPECT_EQ(counts.dropped > 0, c.impairment.drop > 0);
    EXPECT_EQ(counts.reordered > 0, c.impairment.reorder > 0);
    EXPECT_EQ(counts.duplicated > 0, c.impairment.duplicate > 0);
    EXPECT_FALSE(stack_->runner_finished());
}

test::Impairment impaired(double drop, double reorder, double duplicate) {
    test::Impairment impairment;
    impairment.drop = drop;
    impairment.reorder = reorder;
    impairment.duplicate = duplicate;
    impairment.seed = 7;
    return impairment;
}

const std::vector<BulkCase> kBulk = {
    {"Ipv4Clean", IpVersion::Ipv4, {}, 4'000'000},
    {"Ipv6Clean", IpVersion::Ipv6, {}, 4'000'000},
    {"Ipv4Loss", IpVersion::Ipv4, impaired(0.01, 0, 0), 1'000'000},
    {"Ipv6Loss", IpVersion::Ipv6, impaired(0.01, 0, 0), 1'000'000},
    {"Ipv4Reorder", IpVersion::Ipv4, impaired(0, 0.02, 0), 1'000'000},
    {"Ipv6Duplicate", IpVersion::Ipv6, impaired(0, 0, 0.02), 1'000'000},
    {"Ipv4AllImpairments", IpVersion::Ipv4, impaired(0.01, 0.02, 0.02), 1'000'000},
    {"Ipv6AllImpairments", IpVersion::Ipv6, impaired(0.01, 0.02, 0.02), 1'000'000},
};

INSTANTIATE_TEST_SUITE_P(KernelPeerLinks, KernelPeerStackBulk, testing::ValuesIn(kBulk),
                         [](const testing::TestParamInfo<BulkCase>& info) { return info.param.name; });

TEST_F(KernelPeerStack, EitherSideCanHalfCloseAndStillReceive) {
    ASSERT_NO_FATAL_FAILURE(start_tcp());
    const Bytes request = pattern(200'000, 3);
    const Bytes reply = pattern(300'000, 4);
    // The stack sends the reply and closes its half while the kernel reads
    // to the end.
    const auto reply_and_close = [&](int fd, tcp::StackTcpStream& stream) {
        Bytes got;
        int error = -1;
        std::thread kernel([fd, &got, &error] { got = test::receive_to_end(fd, &error); });
        EXPECT_TRUE(test::write_all(stream, reply));
        EXPECT_FALSE(tcp::poll_shutdown_tcp_stream(stream, [] {}));
        kernel.join();
        EXPECT_TRUE(got == reply) << got.size() << " of " << reply.size();
        EXPECT_EQ(error, 0);
    };
    {
        // The kernel closes its half first, then reads the reply to its end.
        test::Fd fd = connect_to(kService4);
        tcp::AcceptedTcpStream s = accept();
        ASSERT_EQ(test::send_all(fd.get(), request), request.size());
        ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
        EXPECT_TRUE(test::read_to_end(s.stream) == request);
        reply_and_close(fd.get(), s.stream);
    }
    {
        // The stack closes its half first and still takes what follows.
        test::Fd fd = connect_to(kService6);
        tcp::AcceptedTcpStream s = accept();
        reply_and_close(fd.get(), s.stream);
        ASSERT_EQ(test::send_all(fd.get(), request), request.size());
        ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
        const Bytes got = test::read_to_end(s.stream);
        std::size_t same = 0;
        while (same < got.size() && same < request.size() && got[same] == request[same])
            ++same;
        EXPECT_TRUE(got == request) << got.size() << " of " << request.size() << ", same up to " << same;
    }
}

TEST_F(KernelPeerStack, AReleasedStreamResetsTheKernelSocket) {
    ASSERT_NO_FATAL_FAILURE(start_tcp());
    for (const IpEndpoint& to : {kService4, kService6}) {
        SCOPED_TRACE(to_string(to));
        test::Fd fd = connect_to(to);
        tcp::AcceptedTcpStream s = accept();
        const Bytes chunk = pattern(10'000, 5);
        ASSERT_EQ(test::send_all(fd.get(), chunk), chunk.size());
        tcp::close_tcp_stream_on_drop(std::move(s.stream));
        int error = 0;
        test::receive_to_end(fd.get(), &error);
        EXPECT_EQ(error, ECONNRESET);
    }
}

TEST_F(KernelPeerStack, ZeroWindowsEitherWayCloseAndReopenWithoutLoss) {
    ASSERT_NO_FATAL_FAILURE(start_tcp());
    {
        // The kernel's smallest receive buffer, not read for a while: the
        // stack's writer waits on a closed window, then everything arrives.
        test::Fd fd = connect_to(kService4, 1);
        tcp::AcceptedTcpStream s = accept();
        const Bytes data = pattern(2'000'000, 6);
        std::atomic<int> blocked{0};
        Bytes got;
        std::thread reader([&] {
            eventually([&] { return blocked.load() > 0; }, 20s);
            std::this_thread::sleep_for(300ms);
            got = test::receive_to_end(fd.get());
        });
        EXPECT_TRUE(test::write_all(s.stream, data, &blocked));
        EXPECT_GT(blocked.load(), 0);
        EXPECT_FALSE(tcp::poll_shutdown_tcp_stream(s.stream, [] {}));
        reader.join();
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    }
    {
        // The application does not read: the stack's window closes and the
        // kernel's sender stops, then reading reopens it.
        test::Fd fd = connect_to(kService6);
        tcp::AcceptedTcpStream s = accept();
        const Bytes data = pattern(3'000'000, 7);
        ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
        std::size_t sent = 0;
        bool stalled = false;
        ASSERT_TRUE(eventually(
            [&] {
                const ssize_t n = ::send(fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                    return false;
                }
                stalled = n < 0 && errno == EAGAIN;
                return stalled;
            },
            20s));
        EXPECT_LT(sent, data.size());
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK), 0);
        std::thread sender([&] {
            EXPECT_EQ(test::send_all(fd.get(), std::span(data).subspan(sent)), data.size() - sent);
            ::shutdown(fd.get(), SHUT_WR);
        });
        const Bytes got = test::read_to_end(s.stream);
        sender.join();
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    }
}

TEST_F(KernelPeerStack, UdpDatagramsAreEchoedOverBothFamilies) {
    test::TunStackSettings settings;
    settings.stack.udp_enabled = true;
    settings.udp_echo = true;
    ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
    for (const IpEndpoint& to : {kService4, kService6}) {
        SCOPED_TRACE(to_string(to));
        auto fd = ns_->socket(to.address.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM);
        ASSERT_TRUE(fd) << fd.error();
        const timeval limit{5, 0};
        setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const auto address = test::socket_address(to);
        // Connected: the kernel takes only datagrams from the service, and
        // only with a checksum that verifies.
        ASSERT_EQ(::connect(fd->get(), address.get(), address.length), 0) << std::strerror(errno);
        for (const std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{1400}}) {
            const Bytes payload = pattern(size, static_cast<std::size_t>(size % 251));
            ASSERT_EQ(::send(fd->get(), payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
            Bytes echoed(2000);
            const ssize_t n = ::recv(fd->get(), echoed.data(), echoed.size(), 0);
            ASSERT_EQ(n, static_cast<ssize_t>(payload.size())) << std::strerror(errno);
            echoed.resize(static_cast<std::size_t>(n));
            EXPECT_TRUE(echoed == payload);
        }
    }
}

TEST_F(KernelPeerStack, PingIsAnsweredWhenIcmpIsOn) {
    test::TunStackSettings settings;
    settings.stack.tcp_enabled = true;
    settings.stack.icmp_enabled = true;
    ASSERT_NO_FATAL_FAILURE(start(std::move(settings)));
    for (const std::string address : {"192.0.2.7", "2001:db8:5::99"}) {
        EXPECT_EQ(test::ping_failure(*ns_, address), "");
    }
}

}  // namespace
}  // namespace korvane::tcpip
