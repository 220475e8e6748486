// The socket driver against the Linux kernel through a TUN device in a
// namespace made for each test, on the system clock: kernel sockets from
// two client addresses connect to addresses routed into the TUN, and the
// test works the stack's side through the connections' streams.
#include "support/kernel_namespace.hpp"
#include "support/stream_io.hpp"
#include "support/tcp_socket_harness.hpp"
#include "support/tun_driver.hpp"

#include "tcpip/socket/tcp/delivery/group_report.hpp"

#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace korvane::tcpip {
namespace {

using namespace std::chrono_literals;
using namespace ip_wire;
using tcp::AcceptedTcpStream;
using tcp::StackTcpStream;

const IpEndpoint kService{Ipv4Address(203, 0, 113, 10), 80};
// Two addresses on the same device. Budgets are looked up by client address, so connections from
// kAlice count together and those from kBob apart.
const Ipv4Address kAlice(198, 18, 0, 2);
const Ipv4Address kBob(198, 18, 0, 3);

using test::eventually;
using test::pattern;
using test::read_to_end;
using test::receive_to_end;
using test::write_all;

// Gives each test its own namespace, TUN device and driver, so that ports, peers and budgets never
// carry over from one test to the next.
class KernelPeerSocketDriver : public testing::Test {
protected:
    void SetUp() override {
        auto made = test::KernelNamespace::create();
        if (!made) {
            // A machine that lacks what the namespace needs skips the test, while any other error
            // fails it.
            if (made.error().skip) {
                GTEST_SKIP() << made.error().reason;
            }
            FAIL() << made.error().reason;
        }
        ns_ = std::move(*made);
        auto tun = ns_->open_tun("kd0");
        ASSERT_TRUE(tun) << tun.error();
        // The order matters: the kernel refuses a route through a device that is down, so the link
        // is brought up before the route is added.
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"link", "set", "lo", "up"},
                 {"link", "set", "kd0", "mtu", "1500", "up"},
                 {"addr", "add", "198.18.0.2/15", "dev", "kd0"},
                 {"addr", "add", "198.18.0.3/15", "dev", "kd0"},
                 {"route", "add", "203.0.113.0/24", "dev", "kd0"},
             }) {
            auto done = ns_->ip(command);
            ASSERT_TRUE(done) << done.error();
        }
        // The driver takes over the TUN only once the interface is fully configured.
        driver_.emplace(std::move(*tun), test::TunDriverSettings{});
    }

    void TearDown() override {
        // The driver owns the TUN device inside the namespace, so it is released first. After a
        // skipped SetUp both are empty and the resets do nothing.
        driver_.reset();
        ns_.reset();
    }

    // A blocking kernel socket from `client` connected to the service, with
    // time limits on every call; `receive_buffer` shrinks the kernel's
    // receive buffer (and so its window) when set.
    test::Fd connect_from(const Ipv4Address& client, int receive_buffer = 0) {
        auto fd = ns_->socket(AF_INET, SOCK_STREAM);
        EXPECT_TRUE(fd) << fd.error();
        if (!fd) {
            return {};
        }
        // A blocking call that gets no answer fails after 20 seconds instead of hanging the test.
        // On Linux the send limit also covers connect.
        const timeval limit{20, 0};
        setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Set before connect because the window offered in the handshake depends on it. Linux
        // doubles the value for its own bookkeeping, so 4096 becomes 8192.
        if (receive_buffer > 0) {
            setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        // Port 0 lets the kernel choose a free port, while the bound address decides which
        // client's budget the connection uses.
        const auto local = test::socket_address(IpEndpoint{client, 0});
        EXPECT_EQ(::bind(fd->get(), local.get(), local.length), 0) << std::strerror(errno);
        const auto address = test::socket_address(kService);
        EXPECT_EQ(::connect(fd->get(), address.get(), address.length), 0) << std::strerror(errno);
        return std::move(*fd);
    }

    // Tests call this straight after each connect_from, which is how a stream is matched to its
    // kernel socket.
    AcceptedTcpStream accept() {
        auto accepted = driver_->accept(10s);
        EXPECT_TRUE(accepted.has_value());
        return std::move(*accepted);
    }

    struct Budget {
        std::uint64_t budget = 0;
        std::uint64_t retained = 0;
    };
    // Both figures come from one visit to the driver, so they can be compared. An unknown client
    // reads as 0 and 0, which is why callers also ask for a value above zero before trusting
    // equality.
    Budget budget_of(const Ipv4Address& client) {
        return driver_->with_driver([&](tcp::TcpSocketDriver& d) {
            return Budget{d.peer_budget(IpAddress(client)).value_or(0), d.peer_retained(IpAddress(client)).value_or(0)};
        });
    }
    // Adds up the bytes queued on sockets whose remote address and port both match. Sockets
    // without a tuple are passed over, and no match gives 0.
    std::uint64_t send_queue_to(const IpEndpoint& client) {
        return driver_->with_driver([&](tcp::TcpSocketDriver& d) {
            std::uint64_t held = 0;
            d.sockets().for_each([&](const socket::tcp::TcpSocket& s, const iface::SocketMeta&) {
                if (s.tuple() && s.tuple()->remote == client) held += s.send_queue();
            });
            return held;
        });
    }

    std::unique_ptr<test::KernelNamespace> ns_;
    std::optional<test::TunDriver> driver_;
};

TEST_F(KernelPeerSocketDriver, ConnectionsOfOneClientShareABudgetAndTwoClientsHaveTheirOwn) {
    // Small kernel receive buffers that nobody reads: the stack's send
    // buffers fill up to what the budgets allow.
    test::Fd a1 = connect_from(kAlice, 4096);
    AcceptedTcpStream s1 = accept();
    test::Fd a2 = connect_from(kAlice, 4096);
    AcceptedTcpStream s2 = accept();
    test::Fd b = connect_from(kBob, 4096);
    AcceptedTcpStream s3 = accept();

    const auto data = pattern(60'000, 1);
    // One write attempt per stream with a waker that does nothing: the test only needs data
    // queued, 120,000 bytes for kAlice and 60,000 for kBob, not all of it accepted.
    for (auto* s : {&s1, &s2, &s3}) {
        auto taken = tcp::poll_write_tcp_stream(s->stream, data, [] {});
        ASSERT_TRUE(taken && taken->has_value());
    }
    // Retained equal to budget means the client has used all it was granted. The checks above zero
    // keep an unknown client, 0 of 0, from passing.
    ASSERT_TRUE(eventually([&] {
        const Budget alice = budget_of(kAlice);
        const Budget bob = budget_of(kBob);
        return alice.retained > 0 && alice.retained == alice.budget && bob.retained > 0 && bob.retained == bob.budget;
    })) << budget_of(kAlice).retained
        << "/" << budget_of(kAlice).budget;
    // Three connections but two client addresses, so two peers.
    EXPECT_EQ(driver_->with_driver([](tcp::TcpSocketDriver& d) { return d.peers().len(); }), 2u);
    // The driver's thread may still be between a grant and its segment when
    // the two are read; they agree once it is at rest.
    EXPECT_TRUE(eventually([&] {
        // The queues of s1 and s2 are added together against one figure, which is what sharing a
        // budget means; s3 is held against the figure of kBob alone.
        return send_queue_to(s1.source) + send_queue_to(s2.source) == budget_of(kAlice).retained &&
               send_queue_to(s3.source) == budget_of(kBob).retained;
    })) << send_queue_to(s1.source) + send_queue_to(s2.source)
        << " queued for " << budget_of(kAlice).retained << ", " << send_queue_to(s3.source) << " for "
        << budget_of(kBob).retained;
}

TEST_F(KernelPeerSocketDriver, AWriterWaitsAtTheBudgetAndResumesAsAcknowledgementsDrain) {
    test::Fd client = connect_from(kAlice, 4096);
    AcceptedTcpStream s = accept();
    const auto data = pattern(400'000, 2);
    // Counts the times write_all had to wait. It is atomic because the reader thread polls it
    // while this thread writes.
    std::atomic<int> blocked{0};
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        // Start reading only once the writer had to wait.
        eventually([&] { return blocked.load() > 0; }, 20s);
        ::shutdown(client.get(), SHUT_WR);
        received = receive_to_end(client.get());
    });
    // With a small receive buffer and no reader, 400,000 bytes cannot all be placed, so the writer
    // must block. That starts the reader, whose acknowledgements then free the budget.
    ASSERT_TRUE(write_all(s.stream, data, &blocked));
    EXPECT_GT(blocked.load(), 0);
    // Dropping the stream brings the end of stream that lets receive_to_end return; the join would
    // wait without it.
    tcp::drop_tcp_stream(s.stream);
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(KernelPeerSocketDriver, ReleasingAStreamResetsTheKernelSocket) {
    platform::logging::TestSink sink;
    test::Fd client = connect_from(kAlice);
    AcceptedTcpStream s = accept();
    // Waits until the driver knows the client, so that the release below meets an established
    // connection.
    ASSERT_TRUE(eventually([&] { return budget_of(kAlice).budget > 0; }));
    tcp::close_tcp_stream_on_drop(std::move(s.stream));
    std::array<std::uint8_t, 16> chunk{};
    // Cleared so that the value checked below comes from this recv. A recv that ran into its time
    // limit would leave EAGAIN and fail the check.
    errno = 0;
    EXPECT_EQ(::recv(client.get(), chunk.data(), chunk.size(), 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(sink.count(tcp::kTcpTarget, "aborting TCP connection, ESTABLISHED"), 1u);
}

TEST_F(KernelPeerSocketDriver, DroppedAndShutDownStreamsDeliverEveryByteThenEndOfStream) {
    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "dropped" : "shut down");
        test::Fd client = connect_from(kAlice);
        AcceptedTcpStream s = accept();
        const auto data = pattern(300'000, drop ? 3 : 4);
        std::vector<std::uint8_t> received;
        int error = -1;
        std::thread reader([&] { received = receive_to_end(client.get(), &error); });
        // The first 200,000 bytes are written in full, waiting as needed; the rest gets a single
        // attempt so that the write buffer still holds data when the stream closes.
        ASSERT_TRUE(write_all(s.stream, std::span(data).first(200'000)));
        // Whatever the write buffer still holds goes before the FIN.
        auto last = tcp::poll_write_tcp_stream(s.stream, std::span(data).subspan(200'000), [] {});
        // Only what the stream accepted is promised to the client. If the last attempt took 30,000
        // bytes, written is 230,000 and the client must receive exactly that prefix.
        std::size_t written = 200'000 + (last && last->has_value() ? **last : 0);
        if (drop) {
            tcp::drop_tcp_stream(s.stream);
        } else {
            // The shutdown is still pending at this point, since it has the buffered bytes and the
            // FIN to get through first.
            EXPECT_FALSE(tcp::poll_shutdown_tcp_stream(s.stream, [] {}));
        }
        reader.join();
        // Starts at -1, so 0 shows that the reader ended on an orderly end of stream and not on a
        // reset.
        EXPECT_EQ(error, 0);
        EXPECT_EQ(received,
                  std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written)));
    }
}

// Nobody reads a dropped stream again: what the client still sends is
// taken and let go, so its window stays open and the close completes.
TEST_F(KernelPeerSocketDriver, ADroppedStreamKeepsTakingWhatTheClientStillSends) {
    test::Fd client = connect_from(kAlice);
    AcceptedTcpStream s = accept();
    tcp::drop_tcp_stream(s.stream);
    // More than the kernel's send buffer, the socket's receive buffer and the
    // stream's read buffer hold together.
    const auto data = pattern(12'000'000, 7);
    // Completes only if the stack goes on draining. If it stopped, its window would close, the
    // send would hit its 20 second limit and the count would fall short.
    EXPECT_EQ(test::send_all(client.get(), data), data.size()) << std::strerror(errno);
    std::array<std::uint8_t, 16> chunk{};
    // A return of 0 is the stack's FIN; a reset would give -1.
    EXPECT_EQ(::recv(client.get(), chunk.data(), chunk.size(), 0), 0);
}

TEST_F(KernelPeerSocketDriver, AKernelFinWithUnreadDataGivesTheRestThenEndOfStream) {
    test::Fd client = connect_from(kAlice);
    AcceptedTcpStream s = accept();
    const auto data = pattern(100'000, 5);
    ASSERT_EQ(test::send_all(client.get(), data), data.size()) << std::strerror(errno);
    ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
    // Nothing was read yet; the FIN waits behind the data.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_to_end(s.stream), data);
    std::array<std::uint8_t, 4> more{};
    // The end of stream is lasting: a further read gives a ready 0, not a pending result.
    EXPECT_EQ(tcp::poll_read_tcp_stream(s.stream, more, [] {}), 0u);
}

TEST_F(KernelPeerSocketDriver, AClientsLastCloseReportsItsDeliveryGroupOnce) {
    platform::logging::TestSink sink("netstack_tarnip::tcp::delivery=info");
    // Two connections from one address belong to one delivery group, so closing the first must not
    // produce the report.
    test::Fd first = connect_from(kAlice);
    AcceptedTcpStream s1 = accept();
    test::Fd second = connect_from(kAlice);
    AcceptedTcpStream s2 = accept();
    const auto data = pattern(10'000, 6);
    ASSERT_TRUE(write_all(s1.stream, data));

    // The client closes first; the stream sees the end, then is dropped.
    const auto close_one = [&](test::Fd& fd, AcceptedTcpStream& s, std::size_t expect) {
        // The kernel side sends its FIN first, so the stream reads an empty end. Dropping the
        // stream then closes the other direction, and the client counts what it was sent: 10,000
        // bytes on the first connection and 0 on the second.
        ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
        EXPECT_TRUE(read_to_end(s.stream).empty());
        tcp::drop_tcp_stream(s.stream);
        EXPECT_EQ(receive_to_end(fd.get()).size(), expect);
    };
    close_one(first, s1, data.size());
    ASSERT_TRUE(eventually([&] { return send_queue_to(s1.source) == 0 && budget_of(kAlice).budget > 0; }));
    // Allows time for a report that should not come; the absence could not be shown by checking at
    // once.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.count(socket::tcp::delivery::kDeliveryTarget, socket::tcp::delivery::kGroupStopped), 0u);
    close_one(second, s2, 0);
    ASSERT_TRUE(eventually(
        [&] { return sink.count(socket::tcp::delivery::kDeliveryTarget, socket::tcp::delivery::kGroupStopped) > 0; }));
    // Waits again, now to catch a second copy of the report.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.count(socket::tcp::delivery::kDeliveryTarget, socket::tcp::delivery::kGroupStopped), 1u);
    // An empty group is enough to obtain the field keys in order, which each report must match one
    // by one.
    const auto expected = socket::tcp::delivery::group_report_fields({});
    for (const auto& event : sink.events()) {
        if (event.message != socket::tcp::delivery::kGroupStopped) continue;
        ASSERT_EQ(event.fields.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(event.fields[i].first, expected[i].key);
        }
        // Only s1 was written to, so the total for the group is its 10,000 bytes.
        EXPECT_EQ(event.field("delivered_bytes"), std::to_string(data.size()));
    }
}

}  // namespace
}  // namespace korvane::tcpip
