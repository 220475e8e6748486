/*
 * Tests the session that relays one client UDP flow between a datagram queue, a connected kernel
 * socket and the user-space stack. The fixture feeds the queue as the worker would, reads the
 * stack's output and uses a loopback socket as the destination. When a session ends by itself it
 * returns its flow key and lets go of its reservation, and a probe records whether the stack mutex
 * was free and the queue closed at that moment. Idle time follows the fixture's clock, while the
 * sockets wait in real time. A stress test on several threads checks that a cancel leaves no send
 * behind.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_session.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_authorization/authorization_fixture.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "platform/runtime/mpsc.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp {
namespace {

using namespace std::chrono_literals;
using admission::home_authorization::testing::AuthorizationFixture;
namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;
using tcpip::ip_wire::Ipv4Address;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A kernel UDP socket on 127.0.0.1 that the test drives by hand as the
// flow's destination (or as a stranger); reads wait at most 5 s.
class LoopbackPeer {
public:
    LoopbackPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address has port 0, so the kernel picks a free one, which is then read back from the
        // socket.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~LoopbackPeer() { close(); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    IpEndpoint endpoint() const { return IpEndpoint{Ipv4Address(127, 0, 0, 1), port_}; }
    // Resetting the descriptor makes a second call harmless, so a test may close the peer early
    // and the destructor still runs.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The next datagram and its sender's port; none after 5 s.
    std::optional<Bytes> receive(bool wait = true) {
        // 65,536 bytes is more than the largest UDP payload, so no datagram is cut short.
        Bytes buffer(65'536);
        socklen_t length = sizeof from_;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from_), &length);
        // A timeout and an empty socket both give none. An empty datagram has length 0, which is
        // not below 0, and comes back as an empty vector; the test with empty datagrams depends on
        // that difference.
        if (got < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    // To the sender of the last datagram received, or to `port`.
    void send(const Bytes& payload, std::optional<std::uint16_t> port = std::nullopt) {
        // Without a port the reply goes to the sender kept by the last receive, so a receive has
        // to come first.
        sockaddr_in to = from_;
        if (port) {
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(*port);
        }
        ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload.size()));
    }
    std::uint16_t last_sender_port() const { return ntohs(from_.sin_port); }

private:
    int fd_;
    std::uint16_t port_ = 0;
    sockaddr_in from_{};
};

// Records how the session let go of its reservation.
struct ReservationProbe {
    std::atomic<bool> released{false};
    std::atomic<bool> mutex_free_then{false};
    std::atomic<bool> queue_closed_then{false};
};

// Checks, when the session releases it, that the stack mutex is free and
// the flow's queue closed (when the worker's side still exists).
class RecordingReservation {
public:
    // The queue is passed as a pointer to the test's own optional, because its state matters at
    // the release and not when the reservation is made.
    RecordingReservation(ReservationProbe* probe, std::shared_ptr<HomeUdpStackSender> sender,
                         const std::optional<rt::mpsc::Sender<Bytes>>* queue)
        : probe_(probe), sender_(std::move(sender)), queue_(queue) {}
    // The probe pointer moves along and leaves null behind, so the reservation's moved-from copies
    // record nothing and just the last holder reports.
    RecordingReservation(RecordingReservation&& other) noexcept
        : probe_(std::exchange(other.probe_, nullptr)), sender_(std::move(other.sender_)), queue_(other.queue_) {}
    ~RecordingReservation() {
        if (!probe_) return;
        // The guard from the attempt is a temporary and goes at the end of this statement, so the
        // probe itself does not keep the mutex.
        probe_->mutex_free_then = sender_->mutex().try_acquire().has_value();
        probe_->queue_closed_then = !queue_->has_value() || (*queue_)->is_closed();
        // Set last, so that whoever sees the release also finds the two observations in place.
        probe_->released = true;
    }

private:
    ReservationProbe* probe_;
    std::shared_ptr<HomeUdpStackSender> sender_;
    const std::optional<rt::mpsc::Sender<Bytes>>* queue_;
};

// Binds and connects the host socket on the session's runtime, then runs
// the session.
rt::Task<HomeUdpSessionEnd> start_session(IpEndpoint client, IpEndpoint destination,
                                          rt::mpsc::Receiver<Bytes> datagrams, HomeAuthorization authorization,
                                          std::shared_ptr<HomeUdpStackSender> stack_sender, rt::CancellationToken stop,
                                          HomeUdpFlowReservation reservation, std::uint64_t session_id) {
    // Any local address and port 0; the kernel's choice of port is what the peer later sees as the
    // sender.
    auto socket = gateway::egress::bind_udp_socket(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) throw std::runtime_error("bind failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(destination.port);
    // Connecting makes the kernel discard datagrams from other senders and report an unreachable
    // port on this socket. Two of the tests rest on these effects. The address is fixed to
    // loopback, so only the destination's port counts here.
    if (::connect(socket->native_handle(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("connect failed");
    auto session =
        run_home_udp_session(client, destination, std::move(*socket), std::move(datagrams), std::move(authorization),
                             std::move(stack_sender), std::move(stop), std::move(reservation), session_id);
    co_return co_await std::move(session);
}

class HomeUdpSessionTest : public ::testing::Test {
protected:
    // This number has to come back in the session's end together with both endpoints.
    static constexpr std::uint64_t kSessionId = 41;

    // The given datagrams are in the queue before the session is spawned, so it finds them at its
    // first step. The number of stack slots decides when a reply has to wait for room.
    void start(IpEndpoint destination, std::vector<Bytes> queued, std::size_t stack_slots = 16) {
        auto [stack_in, stack_out] = rt::mpsc::channel<tcpip::udp::Packet>(stack_slots);
        stack_output.emplace(std::move(stack_out));
        stack_sender = std::make_shared<HomeUdpStackSender>(tcpip::udp::StackUdpSender(std::move(stack_in), 1500));
        auto [queue_in, queue_out] = rt::mpsc::channel<Bytes>(kHomeUdpQueueSlots);
        queue.emplace(std::move(queue_in));
        for (Bytes& datagram : queued)
            ASSERT_TRUE(queue->try_send(std::move(datagram)));
        destination_ = destination;
        // The reservation shares the stack sender and points at the queue member, so the queue
        // must be set up before this line.
        HomeUdpFlowReservation reservation(RecordingReservation(&probe, stack_sender, &queue));
        session.emplace(f.runtime.spawn(start_session(client, destination, std::move(queue_out), authorization,
                                                      stack_sender, stop, std::move(reservation), kSessionId)));
        f.runtime.run_until_idle();
    }

    // The next datagram the stack emits toward the client, checked for its
    // endpoints.
    Bytes stack_reply() {
        // Waits until the stack emits something, so it suits a reply that is sure to come; a test
        // that expects none uses try_receive instead.
        auto packet = f.runtime.block_on(stack_output->receive());
        EXPECT_TRUE(packet.has_value() && packet->has_value());
        if (!packet || !*packet) return {};
        auto datagram = tcpip::udp::decode_stack_datagram(**packet);
        EXPECT_TRUE(datagram.has_value());
        if (!datagram) return {};
        EXPECT_EQ(datagram->source, destination_);
        EXPECT_EQ(datagram->destination, client);
        return datagram->payload;
    }

    // Runs the session's ready work; whether it has ended.
    bool ended() {
        f.runtime.run_until_idle();
        return session->is_finished();
    }

    // The common end of a session that stops by itself: a value and not an exception, the full
    // flow key, and a reservation released after the mutex was free and the queue closed.
    void expect_ended_with_its_key() {
        auto joined = f.runtime.block_on(session->join());
        ASSERT_TRUE(joined.has_value() && joined->has_value());
        EXPECT_EQ(**joined, (HomeUdpSessionEnd{client, destination_, kSessionId}));
        EXPECT_TRUE(probe.released);
        EXPECT_TRUE(probe.mutex_free_then);
        EXPECT_TRUE(probe.queue_closed_then);
    }

    AuthorizationFixture f;
    HomeAuthorization authorization = f.client_side(f.binding());
    rt::CancellationToken stop;
    IpEndpoint client{Ipv4Address(10, 77, 0, 2), 40'000};
    IpEndpoint destination_;
    ReservationProbe probe;
    std::shared_ptr<HomeUdpStackSender> stack_sender;
    std::optional<rt::mpsc::Receiver<tcpip::udp::Packet>> stack_output;
    std::optional<rt::mpsc::Sender<Bytes>> queue;
    std::optional<rt::JoinHandle<HomeUdpSessionEnd>> session;
};

TEST_F(HomeUdpSessionTest, RelaysBothWaysWithTheQueuedDatagramFirst) {
    LoopbackPeer server;
    start(server.endpoint(), {bytes_of("first")});
    // The first datagram was queued before the session started and this one reaches it while it
    // runs; the order must hold across the two.
    ASSERT_TRUE(queue->try_send(bytes_of("second")));
    f.runtime.run_until_idle();
    EXPECT_EQ(server.receive(), bytes_of("first"));
    EXPECT_EQ(server.receive(), bytes_of("second"));

    server.send(bytes_of("reply"));
    EXPECT_EQ(stack_reply(), bytes_of("reply"));

    // Empty datagrams both ways: the client's reaches the destination; the
    // destination's is offered to the stack, which passes nothing on, and
    // the session goes on.
    ASSERT_TRUE(queue->try_send(Bytes{}));
    f.runtime.run_until_idle();
    // An empty vector, not none: the datagram did arrive and had no payload.
    EXPECT_EQ(server.receive(), Bytes{});
    server.send(Bytes{});
    server.send(bytes_of("after empty"));
    EXPECT_EQ(stack_reply(), bytes_of("after empty"));

    // Only the connected destination's datagrams come back.
    LoopbackPeer stranger;
    // Aimed at the session's own host port. As the legitimate datagram follows it, a relayed
    // stranger would turn up first in the next stack reply.
    stranger.send(bytes_of("stranger"), server.last_sender_port());
    server.send(bytes_of("legit"));
    EXPECT_EQ(stack_reply(), bytes_of("legit"));
    EXPECT_FALSE(ended());
    // Nothing else may be left in the stack's output, neither the stranger's datagram nor one for
    // the empty reply.
    EXPECT_EQ(stack_output->try_receive().error(), rt::TryRecvError::empty);

    // The worker dropping the queue ends the session.
    queue.reset();
    expect_ended_with_its_key();
}

TEST_F(HomeUdpSessionTest, EndsOnAClosedDestinationPort) {
    // Binding and closing a socket gives a port that was just free, so nobody is listening when
    // the session sends.
    LoopbackPeer gone;
    const IpEndpoint destination = gone.endpoint();
    gone.close();
    start(destination, {bytes_of("anyone?")});
    // The kernel answers with port unreachable; the connected socket
    // reports it at its next receive.
    expect_ended_with_its_key();
}

TEST_F(HomeUdpSessionTest, EndsBeforeSendingWhenNotCurrentOrStopped) {
    enum class Ending { lapsed, stopped, revoked };
    for (Ending ending : {Ending::lapsed, Ending::stopped, Ending::revoked}) {
        SCOPED_TRACE(static_cast<int>(ending));
        LoopbackPeer server;
        // Each round needs a fresh authorization and a fresh token, since a cancelled one from the
        // round before would end the session for the wrong reason.
        authorization = f.client_side(f.binding());
        stop = rt::CancellationToken();
        probe.released = false;
        switch (ending) {
            case Ending::lapsed:
                authorization = f.host_side(f.binding());  // never activated
                break;
            case Ending::stopped: stop.cancel(); break;
            case Ending::revoked: cancel_home_authorization(authorization); break;
        }
        start(server.endpoint(), {bytes_of("never")});
        expect_ended_with_its_key();
        // No wait is needed: the session has ended, and a loopback datagram it had sent would
        // already be in the socket's queue.
        EXPECT_FALSE(server.receive(false).has_value());
    }
}

TEST_F(HomeUdpSessionTest, SixtySecondsIdleEndIt) {
    LoopbackPeer server;
    start(server.endpoint(), {bytes_of("hello")});
    EXPECT_EQ(server.receive(), bytes_of("hello"));
    f.runtime.run_until_idle();  // waiting again, limit at t0 + 60

    // A renewal keeps the authorization but does not restart the limit.
    f.advance(30s);
    ASSERT_TRUE(renew_home_authorization(authorization));  // until t0 + 90
    // The clock now stands at t0 + 59, one second short of the limit.
    f.advance(29s);
    EXPECT_FALSE(ended());
    // A reply at t0 + 59 starts a new 60 s.
    server.send(bytes_of("pong"));
    EXPECT_EQ(stack_reply(), bytes_of("pong"));
    // The session has to wait again before the clock moves, so that its new limit counts from t0 +
    // 59.
    f.runtime.run_until_idle();
    // At t0 + 60 the first limit would have ended the session. The reply moved it to t0 + 119.
    f.advance(1s);
    EXPECT_FALSE(ended());
    ASSERT_TRUE(renew_home_authorization(authorization));  // until t0 + 120
    // A client datagram at t0 + 100 starts a new 60 s.
    f.advance(40s);
    // Renewed at t0 + 100, before the authorization runs out at t0 + 120, so the idle limit stays
    // the thing under test.
    ASSERT_TRUE(renew_home_authorization(authorization));  // until t0 + 160
    ASSERT_TRUE(queue->try_send(bytes_of("ping")));
    f.runtime.run_until_idle();
    EXPECT_EQ(server.receive(), bytes_of("ping"));
    // The datagram at t0 + 100 set the limit to t0 + 160, and this step ends at t0 + 159.
    f.advance(59s);
    EXPECT_FALSE(ended());
    ASSERT_TRUE(renew_home_authorization(authorization));  // until t0 + 219
    f.advance(1s);
    EXPECT_TRUE(ended());
    // The authorization is still good, so it was the idle limit and not a lapse that ended the
    // session.
    EXPECT_TRUE(check_home_authorization_current(authorization).has_value());
    expect_ended_with_its_key();
}

// An abort drops the session in the middle of a wait, so the mutex and the reservation have to be
// released by destructors and not by code after the wait.
TEST_F(HomeUdpSessionTest, AbortReleasesTheStackMutexAndTheReservation) {
    LoopbackPeer server;
    // A stack input with its one place taken: the session's reply waits for
    // room while it holds the stack mutex.
    start(server.endpoint(), {bytes_of("hello")}, 1);
    EXPECT_EQ(server.receive(), bytes_of("hello"));
    ASSERT_TRUE(stack_sender->sender().try_ready().value());
    // The filler takes the only slot in the stack's input.
    ASSERT_TRUE(stack_sender->sender().send_udp_datagram_to_stack(bytes_of("filler"), server.endpoint(), client));
    server.send(bytes_of("stuck"));
    // Gives the session turns until an attempt at the mutex fails, which means the session holds
    // it. An attempt that succeeds lets go again before the yield. The bound of 1000 keeps a
    // session that never gets there from looping for good.
    for (int i = 0; i < 1000 && stack_sender->mutex().try_acquire().has_value(); ++i)
        f.runtime.block_on(rt::yield_now());
    ASSERT_FALSE(stack_sender->mutex().try_acquire().has_value());

    session->abort();
    auto joined = f.runtime.block_on(session->join());
    ASSERT_TRUE(joined.has_value());
    // An aborted session has no end to report, unlike one that stops by itself.
    EXPECT_FALSE(joined->has_value());
    f.runtime.run_until_idle();  // the runner's dropped step lets go last
    EXPECT_TRUE(probe.released);
    EXPECT_TRUE(probe.mutex_free_then);
    EXPECT_TRUE(probe.queue_closed_then);
    EXPECT_TRUE(stack_sender->mutex().try_acquire().has_value());
}

// An echo server on its own thread that keeps the kernel's receive time
// stamp of every datagram: the stamp is taken while the sender's send call
// runs, so it says when that send happened.
class StampingEcho {
public:
    StampingEcho() {
        const int on = 1;
        ::setsockopt(peer_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        // The pipe wakes the thread from a poll that has no timeout.
        EXPECT_EQ(::pipe2(wake_, O_CLOEXEC), 0);
        thread_ = std::thread([this] {
            for (;;) {
                pollfd ready[2] = {{peer_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
                // A failed poll, such as one interrupted by a signal, is tried again.
                if (::poll(ready, 2, -1) < 0) continue;
                // The wake comes before the socket, so after a stop the thread echoes nothing more
                // and leaves queued datagrams to finish().
                if (ready[1].revents != 0) return;
                take(true);
            }
        });
    }
    ~StampingEcho() {
        // The thread has to be joined before the pipe it polls is closed.
        finish();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    std::uint16_t port() const { return peer_.port(); }
    std::size_t received() const { return count_.load(); }
    // Stops echoing and takes what is still queued.
    void finish() {
        // Once joined, the thread is not joined again, so the destructor may call this after a
        // test has done so.
        if (thread_.joinable()) {
            const char stop = 1;
            (void)::write(wake_[1], &stop, 1);
            thread_.join();
        }
        // After the join this thread alone uses the socket, and it reads on without echoing until
        // nothing is queued.
        while (take(false)) {
        }
    }
    // The latest stamp seen.
    timespec latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    bool take(bool echo) {
        // The test's datagrams are only four bytes long; the rest of a longer one would be cut
        // off.
        std::uint8_t data[64];
        char control[CMSG_SPACE(sizeof(timespec))];
        sockaddr_in from{};
        iovec vector{data, sizeof data};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(peer_.fd(), &message, MSG_DONTWAIT);
        if (got < 0) return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp;
            // Copied out bytewise because the control data need not be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            std::lock_guard lock(mutex_);
            // Keeps the largest stamp, whatever order they are read in. The nanoseconds count only
            // when the seconds are equal: 6 s and 1 ns is later than 5 s and 9 ns.
            if (stamp.tv_sec > latest_.tv_sec || (stamp.tv_sec == latest_.tv_sec && stamp.tv_nsec > latest_.tv_nsec))
                latest_ = stamp;
        }
        // Counted after the stamp is stored, so a reader who sees the count can rely on the stamps
        // behind it.
        ++count_;
        if (echo)
            ::sendto(peer_.fd(), data, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from),
                     sizeof from);
        return true;
    }

    LoopbackPeer peer_;
    int wake_[2] = {-1, -1};
    std::atomic<std::size_t> count_{0};
    mutable std::mutex mutex_;
    timespec latest_{};
    std::thread thread_;
};

// 32 sessions of one client relay both ways through one stack sender while
// the authorization is cancelled at a random moment: once the cancel call
// has returned, no session sends to its destination or into the stack.
TEST(HomeUdpSessionStressTest, NoSendAfterTheCancelReturns) {
    constexpr int kSessions = 32;
    constexpr int kRounds = 500;
    rt::Runtime runtime(rt::Runtime::multi_thread(4, "udp-stress"));
    AuthorizationFixture f;
    // The fixed seed repeats the same thresholds from run to run; the timing of the threads still
    // varies.
    std::mt19937 random(20'261'227);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        StampingEcho echo;
        const HomeAuthorization authorization = f.client_side(f.binding());
        // 16,384 slots leave plenty of room for replies, so a full stack does not hold the
        // sessions back.
        auto [stack_in, stack_out] = rt::mpsc::channel<tcpip::udp::Packet>(1 << 14);
        auto stack_sender = std::make_shared<HomeUdpStackSender>(tcpip::udp::StackUdpSender(std::move(stack_in), 1500));
        rt::CancellationToken stop;
        std::vector<rt::mpsc::Sender<Bytes>> queues;
        std::vector<rt::JoinHandle<HomeUdpSessionEnd>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            auto [queue_in, queue_out] = rt::mpsc::channel<Bytes>(kHomeUdpQueueSlots);
            queues.push_back(queue_in);
            // The client port tells the flows apart, from 40,000 to 40,031, while all of them
            // share one destination.
            const IpEndpoint client{Ipv4Address(10, 77, 0, 2), static_cast<std::uint16_t>(40'000 + i)};
            sessions.push_back(runtime.spawn(start_session(client, IpEndpoint{Ipv4Address(127, 0, 0, 1), echo.port()},
                                                           std::move(queue_out), authorization, stack_sender, stop,
                                                           HomeUdpFlowReservation(), static_cast<std::uint64_t>(i))));
        }
        // Traffic both ways until a random number of datagrams has reached
        // the destination.
        const std::size_t cancel_after = std::uniform_int_distribution<std::size_t>(1, 32)(random);
        // The count comes from the echo thread, so the cancel falls while the sessions are busy
        // sending. A queue that is full at the moment simply misses a ping.
        while (echo.received() < cancel_after) {
            for (auto& queue : queues)
                (void)queue.try_send(bytes_of("ping"));
            std::this_thread::yield();
        }
        cancel_home_authorization(authorization);
        // The real-time clock is the one the kernel uses for the receive stamps, which makes the
        // two comparable. It is read after the cancel has returned, so a send finished before that
        // has an earlier or equal stamp.
        timespec returned{};
        ::clock_gettime(CLOCK_REALTIME, &returned);
        std::size_t into_stack = 0;
        // Replies that entered before the cancel returned are allowed. They are counted and
        // removed, so anything found later came in afterwards.
        while (stack_out.try_receive())
            ++into_stack;
        // Still fed: nothing may move any more.
        for (auto& queue : queues)
            (void)queue.try_send(bytes_of("late"));
        // The cancel has to end each session by itself; the test's stop token is never used.
        for (auto& session : sessions) {
            auto joined = runtime.block_on(session.join());
            ASSERT_TRUE(joined.has_value() && joined->has_value());
        }
        // Takes the datagrams still in the socket, so the latest stamp covers those that had
        // arrived but were not yet read.
        echo.finish();
        const timespec latest = echo.latest();
        EXPECT_TRUE(latest.tv_sec < returned.tv_sec ||
                    (latest.tv_sec == returned.tv_sec && latest.tv_nsec <= returned.tv_nsec))
            << "a datagram reached the destination at " << latest.tv_sec << "." << latest.tv_nsec
            << " after the cancel returned at " << returned.tv_sec << "." << returned.tv_nsec;
        stack_sender.reset();
        // Looked at after all sessions have been joined, when none is left that could still add a
        // reply.
        auto after = stack_out.try_receive();
        EXPECT_FALSE(after.has_value()) << "a reply entered the stack after the cancel returned (" << into_stack
                                        << " before)";
        // One failing round is enough; the rounds after it would only repeat the message.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(HomeUdpEndpointText, NamesTheDestinationAsASocketAddress) {
    EXPECT_EQ(home_udp_endpoint_text(IpEndpoint{Ipv4Address(192, 0, 2, 7), 53}), "192.0.2.7:53");
    // An IPv6 address needs the brackets, since the colon before the port could otherwise be read
    // as part of it.
    EXPECT_EQ(home_udp_endpoint_text(IpEndpoint{tcpip::ip_wire::Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 443}),
              "[2001:db8::1]:443");
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp
