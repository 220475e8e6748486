// The interface against the Linux kernel through a TUN device in a
// namespace made for each test: kernel sockets connect to addresses routed
// into the TUN, exchange data both ways and close from either side; `ss`
// shows what the stack negotiated; `ping` is answered from the pinged
// address; a connection the stack dropped is reset; and a transfer through
// a lossy, reordering, duplicating link arrives whole.
#include "support/kernel_namespace.hpp"
#include "support/packets.hpp"
#include "support/programs.hpp"
#include "support/stream_io.hpp"
#include "support/tun_namespace.hpp"
#include "support/tun_pump.hpp"

#include "tcpip/socket/tcp/tcp_state.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace korvane::tcpip {
namespace {

using namespace std::chrono_literals;
using namespace ip_wire;
using iface::SocketHandle;
using socket::tcp::TcpSocket;
using socket::tcp::TcpState;
using test::Bytes;

// Drives the stack with real kernel sockets through one fixture. A test calls start() first,
// because the other helpers dereference the namespace and the pump it creates; then it installs an
// application with set_app() where the stack side has to act, and connects with connect_to(). Data
// sent by the kernel socket crosses the TUN into the pump's stack, the application reads or
// answers it there, and the test compares what comes back byte by byte. The test looks into the
// stack through with_stack() and a SocketHandle taken from only_connection().
const IpEndpoint kService4{Ipv4Address(203, 0, 113, 10), 7};
const IpEndpoint kService6{Ipv6Address(0x2001, 0xdb8, 5, 0, 0, 0, 0, 0x10), 7};

// Makes test data in which a lost, repeated or moved block shows. The factor 7 alone would repeat
// every 256 bytes; the i / 251 term shifts that: with salt 1, byte 0 is 1 but byte 256 is (1792 +
// 1 + 1) % 256 = 2. The sequence repeats after 251 * 128 = 32,128 bytes. Different salts keep the
// data of two directions or connections apart.
Bytes pattern(std::size_t count, std::uint8_t salt) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + salt + i / 251) % 256);
    }
    return bytes;
}

using test::eventually;

class KernelPeerInterface : public testing::Test {
protected:
    // Returns void because FAIL() returns from the function it stands in. That ends start() but
    // not the test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void start(const test::PumpSettings& settings = {}) {
        auto made = test::open_tun_namespace("kt0", settings.mtu);
        if (!made) {
            if (made.error().skip) {
                GTEST_SKIP() << made.error().reason;
            }
            FAIL() << made.error().reason;
        }
        ns_ = std::move(made->ns);
        pump_.emplace(std::move(made->tun), settings);
    }

    void TearDown() override {
        // The pump owns the TUN device opened in the namespace, so it goes before the namespace
        // does.
        pump_.reset();
        ns_.reset();
    }

    // A blocking kernel socket connected to `service`, with time limits on
    // every call.
    test::Fd connect_to(const IpEndpoint& service) {
        // The socket is created through ns_ because the route into the TUN exists in that
        // namespace; a plain ::socket() would belong to the test's own.
        auto fd = ns_->socket(service.address.is_ipv4() ? AF_INET : AF_INET6, SOCK_STREAM);
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // The caller gets an empty Fd and checks it with ASSERT_TRUE.
        EXPECT_TRUE(fd) << fd.error();
        if (!fd) {
            return {};
        }
        // Set before connecting, as Linux applies SO_SNDTIMEO to connect() too. The 20 seconds
        // count for each call and not for a whole transfer; a recv() that runs out of time fails
        // with EAGAIN, which read_to_end() reports as its error.
        const timeval limit{20, 0};
        setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const auto address = test::socket_address(service);
        EXPECT_EQ(::connect(fd->get(), address.get(), address.length), 0) << std::strerror(errno);
        return std::move(*fd);
    }

    // The one admitted socket, once there is one.
    std::optional<SocketHandle> only_connection() {
        std::optional<SocketHandle> handle;
        // The result of the wait is not needed: if no socket is admitted in time, the handle stays
        // empty and the caller's ASSERT_TRUE stops the test.
        eventually([&] {
            const auto admitted = pump_->admitted();
            if (!admitted.empty()) {
                handle = admitted.front();
            }
            return handle.has_value();
        });
        return handle;
    }

    // The handle must still be in the set: get() ends the program on a handle whose socket was
    // removed.
    TcpState state_of(SocketHandle handle) {
        return pump_->with_stack(
            [&](iface::Interface&, iface::SocketSet& sockets) { return sockets.get(handle).state(); });
    }

    std::unique_ptr<test::KernelNamespace> ns_;
    // Declared after ns_, so that plain member destruction also ends the pump first.
    std::optional<test::TunPump> pump_;
};

// Sends all of `data` from another thread (closing the sending direction
// afterwards when asked) while the caller reads.
std::thread send_all(int fd, const Bytes& data, bool shut_after) {
    // A second thread is needed because sender and reader depend on each other: with an echoing
    // peer, a caller that sent everything before reading could block once the buffers on the way
    // are full. `data` is captured by reference and `fd` as a bare number, so the caller must join
    // the thread before either goes away.
    return std::thread([fd, &data, shut_after] {
        // After a short send the direction stays open, so a truncated stream does not reach the
        // peer looking like a complete one.
        if (test::send_all(fd, data) == data.size() && shut_after) {
            ::shutdown(fd, SHUT_WR);
        }
    });
}

// Reads until end of stream; the error number when the stream ended by an
// error instead.
struct ReadResult {
    Bytes data;
    // Stays 0 both at end of stream and when the size limit stopped the reading.
    int error = 0;
};

// The limit, 64 MiB by default, bounds a peer that never stops sending. It is checked before each
// recv(), so the result may pass it by up to 65,535 bytes.
ReadResult read_to_end(int fd, std::size_t limit = std::size_t{64} << 20) {
    ReadResult result;
    std::array<std::uint8_t, 65536> chunk{};
    while (result.data.size() < limit) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0) {
            // Bytes read before the error are kept, so a failing test can print how far the
            // transfer came.
            result.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        result.data.insert(result.data.end(), chunk.begin(), chunk.begin() + n);
    }
    return result;
}

// Splits at any whitespace, line breaks included, so it does not matter how ss spreads its fields
// over lines.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) {
        found.push_back(word);
    }
    return found;
}

struct ExchangeCase {
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    IpEndpoint service;
    // Selects both the application on the stack side and the final state expected there: Closed
    // when true, TimeWait when false.
    bool kernel_closes_first;
};

class TunExchange : public KernelPeerInterface, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(TunExchange, DataGoesBothWaysByteExactAndTheConnectionClosesCleanly) {
    ASSERT_NO_FATAL_FAILURE(start());
    const Bytes from_kernel = pattern(300'000, 1);
    const Bytes from_stack = pattern(200'000, 2);
    // When the kernel closes first the stack echoes and closes once the
    // kernel has closed; otherwise it takes the kernel's bytes, then sends
    // its own and closes.
    struct StackSide {
        Bytes received;
        std::size_t queued = 0;
        bool closed = false;
    };
    // Shared with the application, which stays installed in the pump until TearDown(), after this
    // function's locals are gone. For the same reason from_stack is captured by value.
    auto side = std::make_shared<StackSide>();
    const bool kernel_first = GetParam().kernel_closes_first;
    // Installed before connecting, so the application is in place when the first bytes arrive.
    pump_->set_app([side, kernel_first, expected_in = from_kernel.size(), from_stack](iface::Interface& iface,
                                                                                      iface::SocketSet& sockets) {
        if (kernel_first) {
            test::echo_app(iface, sockets);
            return;
        }
        // The counters in `side` belong to the test and not to a socket, which works because each
        // case opens one connection.
        sockets.for_each_mut([&](TcpSocket& socket, const iface::SocketMeta&) {
            std::array<std::uint8_t, 16384> chunk{};
            for (;;) {
                const auto got = socket.recv_slice(chunk);
                if (!got || *got == 0) {
                    break;
                }
                side->received.insert(side->received.end(), chunk.begin(), chunk.begin() + *got);
            }
            // The kernel keeps its direction open in this case, so the byte count (300,000) and
            // not an end of stream tells that its data is complete. The closed flag keeps later
            // runs from closing again.
            if (side->received.size() < expected_in || side->closed) {
                return;
            }
            // send_slice() may take only part of what it is offered, so `queued` carries the
            // position over to the next run: if 60,000 bytes were taken, the next offer starts at
            // byte 60,000.
            while (side->queued < from_stack.size()) {
                const auto taken = socket.send_slice(std::span(from_stack).subspan(side->queued));
                if (!taken || *taken == 0) {
                    break;
                }
                side->queued += *taken;
            }
            if (side->queued == from_stack.size()) {
                socket.begin_close();
                side->closed = true;
            }
        });
    });

    test::Fd fd = connect_to(GetParam().service);
    ASSERT_TRUE(fd);
    const auto handle = only_connection();
    ASSERT_TRUE(handle);

    if (kernel_first) {
        // The shutdown after the last byte is what lets the echo side close, and that close ends
        // read_to_end() below.
        std::thread sender = send_all(fd.get(), from_kernel, true);
        const ReadResult echoed = read_to_end(fd.get());
        sender.join();
        EXPECT_EQ(echoed.error, 0) << std::strerror(echoed.error);
        // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes and not hundreds
        // of thousands of bytes.
        EXPECT_TRUE(echoed.data == from_kernel) << "echoed " << echoed.data.size() << " of " << from_kernel.size();
        // The stack closed second: its FIN was acknowledged.
        EXPECT_TRUE(eventually([&] { return state_of(*handle) == TcpState::Closed; })) << state_of(*handle);
    } else {
        // No shutdown here, or the kernel's FIN could come first. The read ends at the stack's
        // FIN, and only then does the kernel side shut down.
        std::thread sender = send_all(fd.get(), from_kernel, false);
        const ReadResult answer = read_to_end(fd.get());
        sender.join();
        EXPECT_EQ(answer.error, 0) << std::strerror(answer.error);
        EXPECT_TRUE(answer.data == from_stack) << "received " << answer.data.size() << " of " << from_stack.size();
        ::shutdown(fd.get(), SHUT_WR);
        // The stack closed first, so it waits in TIME-WAIT.
        EXPECT_TRUE(eventually([&] { return state_of(*handle) == TcpState::TimeWait; })) << state_of(*handle);
        pump_->with_stack([&](iface::Interface&, iface::SocketSet&) {
            EXPECT_TRUE(side->received == from_kernel) << "received " << side->received.size();
        });
    }
}

INSTANTIATE_TEST_SUITE_P(KernelPeer, TunExchange,
                         testing::Values(ExchangeCase{"Ipv4KernelClosesFirst", kService4, true},
                                         ExchangeCase{"Ipv6KernelClosesFirst", kService6, true},
                                         ExchangeCase{"Ipv4StackClosesFirst", kService4, false},
                                         ExchangeCase{"Ipv6StackClosesFirst", kService6, false}),
                         [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// `ss` shows the MSS and window scales; the ss of this system leaves the
// "sack" and "ts" words out even between two kernel sockets, so the
// options come from the kernel's TCP_INFO of the same socket.
TEST_F(KernelPeerInterface, TheKernelSeesTheStacksMssWindowScaleAndSack) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Row {
        IpEndpoint service;
        std::string ss_dst;
        std::string mss;
    };
    for (const Row& row :
         {Row{kService4, "203.0.113.10", "mss:1460"}, Row{kService6, "[2001:db8:5::10]", "mss:1440"}}) {
        test::Fd fd = connect_to(row.service);
        ASSERT_TRUE(fd);
        // Run inside the namespace, where the socket lives, and while `fd` is open. The options
        // ask for TCP sockets with internal details, numeric addresses and no header line.
        const auto ss = test::run_program({"ip", "netns", "exec", ns_->name(), "ss", "-tinH", "dst", row.ss_dst});
        ASSERT_EQ(ss.status, 0) << ss.output;
        const auto fields = words(ss.output);
        // Whole words are compared because ss may also print advmss:1460, in which a substring
        // search for mss:1460 would succeed. 1460 is 1500 - 20 - 20 and 1440 is 1500 - 40 - 20, so
        // another MTU needs other values.
        EXPECT_NE(std::find(fields.begin(), fields.end(), row.mss), fields.end()) << ss.output;
        // The first value is the stack's shift: 393,216 bytes need 3.
        EXPECT_TRUE(std::any_of(fields.begin(), fields.end(), [](const std::string& word) {
            // Shift 2 reaches 65,535 * 4 = 262,140 bytes, too few; shift 3 reaches 524,280. The
            // comma ends the first value, and the kernel's own shift after it is left open.
            return word.starts_with("wscale:3,");
        })) << ss.output;

        tcp_info info{};
        socklen_t length = sizeof info;
        ASSERT_EQ(getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &length), 0) << std::strerror(errno);
        EXPECT_NE(info.tcpi_options & TCPI_OPT_SACK, 0);
        EXPECT_NE(info.tcpi_options & TCPI_OPT_WSCALE, 0);
        // With timestamps agreed, Linux would take 12 bytes off each segment and the MSS below
        // would read 1448 or 1428.
        EXPECT_EQ(info.tcpi_options & TCPI_OPT_TIMESTAMPS, 0);
        EXPECT_EQ(info.tcpi_snd_wscale, 3);
        EXPECT_EQ(info.tcpi_snd_mss, row.service.address.is_ipv4() ? 1460u : 1440u);
    }
}

TEST_F(KernelPeerInterface, PingIsAnsweredFromThePingedAddress) {
    ASSERT_NO_FATAL_FAILURE(start());
    // One address of each family, both different from the service addresses the other tests
    // connect to.
    for (const std::string address : {"192.0.2.7", "2001:db8:5::99"}) {
        EXPECT_EQ(test::ping_failure(*ns_, address), "");
    }
}

TEST_F(KernelPeerInterface, AKernelSocketThatKeepsSendingAfterTheStackDroppedItsConnectionIsReset) {
    ASSERT_NO_FATAL_FAILURE(start());
    test::Fd fd = connect_to(kService4);
    ASSERT_TRUE(fd);
    const auto handle = only_connection();
    ASSERT_TRUE(handle);
    // connect() returns once the kernel has the SYN-ACK, which can be before its final ACK has
    // reached the stack.
    ASSERT_TRUE(eventually([&] { return state_of(*handle) == TcpState::Established; }));
    // Aborted and removed before the reset could leave: the kernel's next
    // segments find no socket.
    pump_->with_stack([&](iface::Interface&, iface::SocketSet& sockets) {
        sockets.get_mut(*handle).abort_connection();
        // The handle is dead from here on, so state_of() must not be called with it again.
        sockets.remove(*handle);
    });
    const Bytes chunk = pattern(1000, 3);
    int error = 0;
    // The first send usually succeeds, as it merely queues bytes; the reset they provoke makes a
    // later one fail. The loop stops at the first error because Linux reports ECONNRESET once and
    // EPIPE afterwards. MSG_NOSIGNAL keeps a broken pipe from killing the test by SIGPIPE.
    eventually([&] {
        if (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
            error = errno;
            return true;
        }
        return false;
    });
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
}

TEST_F(KernelPeerInterface, ATransferThroughALossyReorderingDuplicatingLinkArrivesWholeBothWays) {
    test::PumpSettings settings;
    const test::Impairment impaired{.drop = 0.01,
                                    .duplicate = 0.01,
                                    .reorder = 0.02,
                                    .reorder_depth = 3,
                                    .delay = std::chrono::milliseconds(2),
                                    .seed = 71};
    settings.to_stack = impaired;
    settings.to_kernel = impaired;
    // Same rates, other seed, so the two directions do not draw the same sequence of faults.
    settings.to_kernel.seed = 17;
    ASSERT_NO_FATAL_FAILURE(start(settings));
    pump_->set_app(test::echo_app);
    for (const IpEndpoint& service : {kService4, kService6}) {
        // 3,145,728 bytes are about 2,155 segments of 1460 bytes, so a 1% rate should hit some 20
        // of them in each direction.
        const Bytes data = pattern(3 << 20, service.address.is_ipv4() ? 4 : 6);
        test::Fd fd = connect_to(service);
        ASSERT_TRUE(fd);
        std::thread sender = send_all(fd.get(), data, true);
        const ReadResult echoed = read_to_end(fd.get());
        sender.join();
        EXPECT_EQ(echoed.error, 0) << std::strerror(echoed.error);
        EXPECT_TRUE(echoed.data == data) << "echoed " << echoed.data.size() << " of " << data.size();
    }
    // Shows that the link really misbehaved; without these checks the test would also pass over a
    // perfect one.
    const auto counts = pump_->impairment_counts();
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GT(counts.duplicated, 0u);
    EXPECT_GT(counts.reordered, 0u);
}

}  // namespace
}  // namespace korvane::tcpip
