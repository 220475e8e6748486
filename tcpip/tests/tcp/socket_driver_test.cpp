// The socket driver on a manual clock against a scripted client: the test
// writes the client's segments into an in-memory device, runs the driver's
// passes (or whole turns) and reads what the stack sent.
#include "tcpip/tcp/socket_driver.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

#include "tcpip/socket/tcp/delivery/group_report.hpp"

#include "support/packets.hpp"
#include "support/tun_pump.hpp"

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <numeric>

namespace korvane::tcpip::tcp {
namespace {

using namespace ip_wire;
using platform::runtime::ManualClock;
using socket::tcp::TcpSocket;
using socket::tcp::TcpState;
using stack_buffers::RingBuffer;
using test::parse_packet;
using test::tcp_packet;

namespace runtime = platform::runtime;

const Ipv4Address kServer{203, 0, 113, 10};
constexpr std::uint16_t kServerPort = 443;
constexpr std::size_t kSendBuffer = 65'536;

class ScriptedDevice final : public DriverDevice {
public:
    explicit ScriptedDevice(std::size_t mtu) : mtu_(mtu) {}
    std::size_t mtu() const override { return mtu_; }
    std::optional<iface::Received> receive() override {
        if (inbound.empty()) return std::nullopt;
        iface::Received received{std::move(inbound.front()), iface::TxToken(*this)};
        inbound.pop_front();
        return received;
    }
    std::optional<iface::TxToken> transmit() override {
        if (!room) return std::nullopt;
        return iface::TxToken(*this);
    }
    bool has_transmit_room() const override { return room; }
    bool has_more_ingress() const override { return !inbound.empty(); }
    // Waits, as the stack's device does, until the test gives room.
    runtime::Task<bool> wait_transmit_room() override {
        while (!room && !closed)
            co_await room_given.notified();
        co_return !closed;
    }

    bool room = true;
    bool closed = false;
    runtime::Notify room_given;

    std::deque<std::vector<std::uint8_t>> inbound;
    std::vector<std::vector<std::uint8_t>> sent;

protected:
    void send(std::vector<std::uint8_t> packet) override { sent.push_back(std::move(packet)); }

private:
    std::size_t mtu_;
};

// What the stack sent to one client connection.
struct Seen {
    SegmentControl control = SegmentControl::None;
    std::uint32_t seq = 0;
    std::size_t payload = 0;
    bool ack = false;
};

struct Client {
    Ipv4Address address;
    std::uint16_t port = 0;
    std::uint32_t next = 0;      // the client's next sequence number
    std::uint32_t received = 0;  // the stack's bytes (and SYN, FIN) taken in order
    std::unique_ptr<StackTcpStream> stream;
    std::vector<Seen> seen;
    std::size_t data = 0;  // payload bytes the stack sent, first transmissions
};

class SocketDriverTest : public ::testing::Test {
protected:
    // `mtu`: the interface's and the device's; clients announce the MSS
    // it allows.
    explicit SocketDriverTest(std::size_t mtu = 1500) : mtu_(mtu), device_(std::make_shared<ScriptedDevice>(mtu)) {
        auto [sender, receiver] = runtime::mpsc::unbounded_channel<TcpSocketCreation>();
        creations_ = std::move(sender);
        driver_.emplace(parts(std::move(receiver)));
    }

    TcpSocketDriverParts parts(runtime::mpsc::Receiver<TcpSocketCreation> receiver) {
        iface::Interface interface(mtu_, 7);
        test::configure_as_runner(interface);
        return TcpSocketDriverParts{std::move(interface), device_, std::move(receiver), notifier_, ingress_, clock_,
                                    kSendBuffer,          64};
    }

    // The packet input's part: a socket listening for exactly this client,
    // handed to the driver, then the client's SYN.
    Client& connect(Ipv4Address address, std::uint16_t port, std::size_t read_buffer = kSendBuffer,
                    std::size_t write_buffer = kSendBuffer) {
        auto& c = clients_.emplace_back();
        c.address = address;
        c.port = port;
        c.next = 1'000'000u * port;
        TcpSocket socket(RingBuffer(65'535), RingBuffer(kSendBuffer));
        socket.set_nagle_enabled(false);
        socket.set_ack_delay(std::nullopt);
        EXPECT_TRUE(socket.listen_for(IpListenEndpoint{IpAddress(kServer), kServerPort},
                                      IpListenEndpoint{IpAddress(address), port}));
        auto control = std::make_shared<StreamControlBlock>(write_buffer, read_buffer);
        c.stream = std::make_unique<StackTcpStream>(control, notifier_);
        EXPECT_TRUE(creations_->send(TcpSocketCreation{std::move(socket), control, registration(c)}).has_value());
        TcpRepr syn = segment(c, SegmentControl::Syn, std::nullopt);
        syn.max_seg_size = static_cast<std::uint16_t>(mtu_ - 40);
        syn.window_scale = 7;
        syn.sack_permitted = true;
        push(c, syn);
        ++c.next;
        run();
        push(c, segment(c, SegmentControl::None, c.received));
        run();
        return c;
    }

    // The client's entry in the runner's tuple index, which the driver
    // releases with the socket.
    TcpTupleRegistration registration(const Client& c) {
        auto registered = register_tcp_tuple(
            tuples_, TcpTuple{IpEndpoint{IpAddress(kServer), kServerPort}, IpEndpoint{IpAddress(c.address), c.port}});
        EXPECT_TRUE(registered.has_value());
        return std::move(*registered);
    }

    TcpRepr segment(const Client& c, SegmentControl control, std::optional<std::uint32_t> ack) const {
        TcpRepr tcp;
        tcp.src_port = c.port;
        tcp.dst_port = kServerPort;
        tcp.control = control;
        tcp.seq_number = SeqNumber::from_u32(c.next);
        if (ack) tcp.ack_number = SeqNumber::from_u32(*ack);
        tcp.window_len = 65'535;
        return tcp;
    }
    void push(const Client&, const TcpRepr& tcp, const Client* from = nullptr) {
        (void)from;
        pending_.push_back(tcp);
    }

    // One driver pass (or turn) with what the clients pushed, then what
    // the stack sent is sorted to its clients.
    void run() { step(&TcpSocketDriver::pass); }
    void run_turn() { step(&TcpSocketDriver::turn); }
    void step(std::expected<void, StackIoError> (TcpSocketDriver::*once)()) {
        for (const auto& tcp : pending_) {
            const Client& c = client_for(tcp.src_port);
            device_->inbound.push_back(tcp_packet(IpAddress(c.address), IpAddress(kServer), tcp));
        }
        pending_.clear();
        auto passed = ((*driver_).*once)();
        ASSERT_TRUE(passed.has_value()) << passed.error();
        for (const auto& packet : std::exchange(device_->sent, {})) {
            auto parsed = parse_packet(packet);
            ASSERT_TRUE(parsed.has_value());
            const auto* tcp = std::get_if<TcpRepr>(&parsed->transport);
            ASSERT_NE(tcp, nullptr);
            Client& c = client_for(tcp->dst_port);
            const std::uint32_t seq = tcp->seq_number.to_u32();
            c.seen.push_back({tcp->control, seq, tcp->payload.size(), tcp->ack_number.has_value()});
            if (tcp->control == SegmentControl::Syn) {
                c.received = seq + 1;
            } else if (seq == c.received) {
                c.received += static_cast<std::uint32_t>(tcp->payload.size());
                c.data += tcp->payload.size();
                if (tcp->control == SegmentControl::Fin) ++c.received;
            }
        }
    }

    Client& client_for(std::uint16_t port) {
        for (auto& c : clients_)
            if (c.port == port) return c;
        ADD_FAILURE() << "no client on port " << port;
        return clients_.front();
    }

    // Acknowledges everything the client took.
    void ack_all(Client& c) { push(c, segment(c, SegmentControl::None, c.received)); }

    std::size_t write(Client& c, std::size_t n) {
        std::vector<std::uint8_t> bytes(n);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
        auto taken = poll_write_tcp_stream(*c.stream, bytes, [] {});
        EXPECT_TRUE(taken && taken->has_value());
        return taken && taken->has_value() ? **taken : 0;
    }

    TcpSocket& socket_of(const Client& c) {
        TcpSocket* found = nullptr;
        driver_->sockets().for_each_mut([&](TcpSocket& s, const iface::SocketMeta&) {
            if (s.tuple() && s.tuple()->remote.port == c.port) found = &s;
        });
        EXPECT_NE(found, nullptr);
        return *found;
    }

    std::size_t mtu_;
    std::shared_ptr<TcpTupleIndex> tuples_ = std::make_shared<TcpTupleIndex>();
    std::shared_ptr<ManualClock> clock_ = ManualClock::create();
    std::shared_ptr<ScriptedDevice> device_;
    runtime::Notify notifier_;
    runtime::Notify ingress_;
    std::optional<runtime::mpsc::UnboundedSender<TcpSocketCreation>> creations_;
    std::optional<TcpSocketDriver> driver_;
    std::deque<Client> clients_;
    std::vector<TcpRepr> pending_;
};

const Ipv4Address kAlice{198, 18, 0, 2};
const Ipv4Address kBob{198, 18, 0, 3};

TEST_F(SocketDriverTest, ANewPeerStartsWithTheInitialWindowAndWritersWaitAtTheBudget) {
    Client& c = connect(kAlice, 1000);
    ASSERT_EQ(socket_of(c).state(), TcpState::Established);
    EXPECT_EQ(driver_->peer_budget(IpAddress(kAlice)), 14'600u);

    ASSERT_EQ(write(c, kSendBuffer), kSendBuffer);
    // The write buffer is full: the writer waits.
    bool woken = false;
    std::array<std::uint8_t, 10> more{};
    EXPECT_FALSE(poll_write_tcp_stream(*c.stream, more, [&] { woken = true; }).has_value());
    // Asking again without a waker neither wakes nor replaces the stored one.
    EXPECT_FALSE(poll_write_tcp_stream(*c.stream, more, Waker{}).has_value());
    EXPECT_FALSE(woken);
    run();
    EXPECT_EQ(driver_->peer_retained(IpAddress(kAlice)), 14'600u);
    EXPECT_EQ(socket_of(c).send_queue(), 14'600u);
    EXPECT_TRUE(woken);

    // Acknowledgements drain the budget and the grants refill it, until
    // every byte has crossed.
    for (int round = 0; round < 200 && c.data < kSendBuffer; ++round) {
        clock_->advance(std::chrono::milliseconds(5));
        ack_all(c);
        run();
        const auto retained = driver_->peer_retained(IpAddress(kAlice));
        const auto budget = driver_->peer_budget(IpAddress(kAlice));
        ASSERT_TRUE(retained && budget);
        ASSERT_LE(*retained, *budget);
    }
    EXPECT_EQ(c.data, kSendBuffer);
}

TEST_F(SocketDriverTest, ConnectionsOfOneClientShareABudgetAndClientsHaveTheirOwn) {
    Client& a1 = connect(kAlice, 1000);
    Client& a2 = connect(kAlice, 1001);
    Client& b = connect(kBob, 2000);
    for (Client* c : {&a1, &a2, &b}) {
        write(*c, 30'000);
    }
    run();
    EXPECT_EQ(driver_->peers().len(), 2u);
    EXPECT_EQ(socket_of(a1).send_queue() + socket_of(a2).send_queue(), 14'600u);
    EXPECT_EQ(socket_of(b).send_queue(), 14'600u);
    EXPECT_EQ(driver_->peer_retained(IpAddress(kAlice)), 14'600u);
    EXPECT_EQ(driver_->peer_retained(IpAddress(kBob)), 14'600u);
}

TEST_F(SocketDriverTest, AShutdownSendsBufferedBytesThenCompletesAfterTimeWait) {
    platform::logging::TestSink sink;
    Client& c = connect(kAlice, 1000);
    write(c, 1000);
    EXPECT_FALSE(poll_shutdown_tcp_stream(*c.stream, [] {}));
    for (int i = 0; i < 3; ++i)
        run();
    ASSERT_FALSE(c.seen.empty());
    EXPECT_EQ(c.seen.back().control, SegmentControl::Fin);
    EXPECT_EQ(c.data, 1000u);
    ack_all(c);
    run();
    EXPECT_EQ(socket_of(c).state(), TcpState::FinWait2);
    push(c, segment(c, SegmentControl::Fin, c.received));
    ++c.next;
    run();
    EXPECT_EQ(socket_of(c).state(), TcpState::TimeWait);
    EXPECT_FALSE(poll_shutdown_tcp_stream(*c.stream, [] {}));

    clock_->advance(std::chrono::seconds(10));
    run();
    run();
    EXPECT_TRUE(poll_shutdown_tcp_stream(*c.stream, [] {}));
    EXPECT_EQ(driver_->connection_count(), 0u);
    EXPECT_EQ(driver_->peers().len(), 0u);
    // Removing the socket took its tuple out of the runner's index.
    EXPECT_EQ(tuples_->size(), 0u);

    // The client's last close reports its group once, fields in order.
    ASSERT_EQ(sink.count(socket::tcp::delivery::kDeliveryTarget, socket::tcp::delivery::kGroupStopped), 1u);
    for (const auto& event : sink.events()) {
        if (event.message != socket::tcp::delivery::kGroupStopped) continue;
        const auto expected = socket::tcp::delivery::group_report_fields({});
        ASSERT_EQ(event.fields.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(event.fields[i].first, expected[i].key);
        }
        EXPECT_EQ(event.field("delivered_bytes"), "1000");
    }
}

TEST_F(SocketDriverTest, ReleasingAStreamResetsTheConnection) {
    platform::logging::TestSink sink;
    Client& c = connect(kAlice, 1000);
    close_tcp_stream_on_drop(std::move(*c.stream));
    run();
    run();
    EXPECT_EQ(sink.count(kTcpTarget, "aborting TCP connection, ESTABLISHED"), 1u);
    ASSERT_FALSE(c.seen.empty());
    EXPECT_EQ(c.seen.back().control, SegmentControl::Rst);
    EXPECT_EQ(driver_->connection_count(), 0u);
}

TEST_F(SocketDriverTest, APeerFinAfterDataGivesTheRemainingBytesThenEndOfStream) {
    Client& c = connect(kAlice, 1000);
    const std::array<std::uint8_t, 5> hello = {'h', 'e', 'l', 'l', 'o'};
    TcpRepr data = segment(c, SegmentControl::Fin, c.received);
    data.payload = hello;
    push(c, data);
    c.next += 6;
    run();
    std::array<std::uint8_t, 3> small{};
    EXPECT_EQ(poll_read_tcp_stream(*c.stream, small, [] {}), 3u);
    std::array<std::uint8_t, 16> rest{};
    EXPECT_EQ(poll_read_tcp_stream(*c.stream, rest, [] {}), 2u);
    EXPECT_EQ(rest[0], 'l');
    EXPECT_EQ(poll_read_tcp_stream(*c.stream, rest, [] {}), 0u);
}

// The stream's read buffer holds less than the socket received: the rest
// waits in the socket, and neither TIME-WAIT's end nor the peer's reset
// takes it away before the reader has it.
TEST_F(SocketDriverTest, BytesReceivedBeforeTheConnectionEndsStillReachTheReader) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset in TIME-WAIT" : "TIME-WAIT over");
        Client& c = connect(kAlice, reset ? 1001 : 1000, 1000);
        EXPECT_FALSE(poll_shutdown_tcp_stream(*c.stream, [] {}));
        run();
        ack_all(c);
        run();
        std::vector<std::uint8_t> bytes(3000);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
        TcpRepr data = segment(c, SegmentControl::Psh, c.received);
        data.payload = bytes;
        push(c, data);
        c.next += static_cast<std::uint32_t>(bytes.size());
        push(c, segment(c, SegmentControl::Fin, c.received));
        ++c.next;
        run();
        ASSERT_EQ(socket_of(c).state(), TcpState::TimeWait);
        if (reset) {
            push(c, segment(c, SegmentControl::Rst, std::nullopt));
        } else {
            clock_->advance(std::chrono::seconds(10));
        }
        run();

        std::vector<std::uint8_t> got;
        for (int pass = 0; pass < 10; ++pass) {
            std::array<std::uint8_t, 4096> chunk{};
            const auto n = poll_read_tcp_stream(*c.stream, chunk, [] {});
            ASSERT_TRUE(n.has_value());
            if (*n == 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
            run();
        }
        EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size();
        run();
        EXPECT_EQ(driver_->connection_count(), 0u);
        clients_.clear();
    }
}

TEST_F(SocketDriverTest, DroppingTheDriverEndsEveryStream) {
    Client& c = connect(kAlice, 1000);
    bool reader_woken = false;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_FALSE(poll_read_tcp_stream(*c.stream, buffer, [&] { reader_woken = true; }).has_value());
    EXPECT_FALSE(poll_read_tcp_stream(*c.stream, buffer, Waker{}).has_value());
    EXPECT_FALSE(reader_woken);
    driver_.reset();
    EXPECT_TRUE(reader_woken);
    EXPECT_EQ(poll_read_tcp_stream(*c.stream, buffer, [] {}), 0u);
    auto written = poll_write_tcp_stream(*c.stream, buffer, [] {});
    ASSERT_TRUE(written.has_value());
    ASSERT_FALSE(written->has_value());
    EXPECT_EQ(written->error().kind(), stack_error::StackIoErrorKind::BrokenPipe);
    EXPECT_TRUE(poll_shutdown_tcp_stream(*c.stream, [] {}));
}

// The driver as the runner runs it: it sleeps until a notifier or its
// deadline wakes it, and its end ends the streams it served.
TEST_F(SocketDriverTest, TheRunningDriverWakesOnItsNotifiersAndEndsItsStreamsWhenStopped) {
    Client& c = connect(kAlice, 1000);
    auto [sender, receiver] = runtime::mpsc::unbounded_channel<TcpSocketCreation>();
    // The connection moves over to a driver that runs as a task.
    driver_.reset();
    runtime::Runtime rt(runtime::Runtime::current_thread());
    clients_.clear();
    Client& d = clients_.emplace_back();
    d.address = kAlice;
    d.port = 1001;
    d.next = 5'000;
    TcpSocket socket(RingBuffer(65'535), RingBuffer(kSendBuffer));
    socket.set_ack_delay(std::nullopt);
    ASSERT_TRUE(socket.listen_for(IpListenEndpoint{IpAddress(kServer), kServerPort},
                                  IpListenEndpoint{IpAddress(kAlice), d.port}));
    auto control = std::make_shared<StreamControlBlock>(kSendBuffer, kSendBuffer);
    d.stream = std::make_unique<StackTcpStream>(control, notifier_);
    auto task = rt.spawn(run_tcp_socket_driver(parts(std::move(receiver))));
    rt.run_until_idle();
    EXPECT_FALSE(task.is_finished());

    // A creation and its SYN, announced on the ingress notifier.
    ASSERT_TRUE(sender.send(TcpSocketCreation{std::move(socket), control, registration(d)}).has_value());
    TcpRepr syn = segment(d, SegmentControl::Syn, std::nullopt);
    syn.max_seg_size = 1460;
    device_->inbound.push_back(tcp_packet(IpAddress(kAlice), IpAddress(kServer), syn));
    ingress_.notify_one();
    rt.run_until_idle();
    ASSERT_EQ(device_->sent.size(), 1u);
    device_->sent.clear();

    // No acknowledgement comes: the SYN-ACK is sent again when the clock
    // reaches the retransmission deadline, not before.
    clock_->advance(std::chrono::milliseconds(100));
    rt.run_until_idle();
    EXPECT_TRUE(device_->sent.empty());
    clock_->advance(std::chrono::seconds(3));
    rt.run_until_idle();
    EXPECT_EQ(device_->sent.size(), 1u);

    // The handshake completes; a read waits until the client's bytes come
    // in, and a write is taken at once.
    for (const auto& packet : std::exchange(device_->sent, {})) {
        auto parsed = parse_packet(packet);
        ASSERT_TRUE(parsed.has_value());
        d.received = std::get<TcpRepr>(parsed->transport).seq_number.to_u32() + 1;
    }
    ++d.next;
    device_->inbound.push_back(
        tcp_packet(IpAddress(kAlice), IpAddress(kServer), segment(d, SegmentControl::None, d.received)));
    ingress_.notify_one();
    rt.run_until_idle();
    std::array<std::uint8_t, 8> buffer{};
    auto reading = rt.spawn(d.stream->read(buffer));
    rt.run_until_idle();
    EXPECT_FALSE(reading.is_finished());
    const std::array<std::uint8_t, 3> abc = {'a', 'b', 'c'};
    TcpRepr data = segment(d, SegmentControl::Psh, d.received);
    data.payload = abc;
    device_->inbound.push_back(tcp_packet(IpAddress(kAlice), IpAddress(kServer), data));
    ingress_.notify_one();
    rt.run_until_idle();
    ASSERT_TRUE(reading.is_finished());
    EXPECT_EQ(reading.try_join(), runtime::JoinResult<std::size_t>(3u));
    auto writing = rt.spawn(d.stream->write(abc));
    rt.run_until_idle();
    ASSERT_TRUE(writing.is_finished());
    auto written = writing.try_join();
    ASSERT_TRUE(written && written->has_value());
    EXPECT_EQ(**written, 3u);

    // Stopping the task drops the driver: the waiting reader and the
    // pending shutdown wake and find the connection ended.
    auto waiting = rt.spawn(d.stream->read(buffer));
    auto shutting = rt.spawn(d.stream->shutdown());
    rt.run_until_idle();
    EXPECT_FALSE(waiting.is_finished());
    task.abort();
    rt.run_until_idle();
    ASSERT_TRUE(waiting.is_finished());
    EXPECT_EQ(waiting.try_join(), runtime::JoinResult<std::size_t>(0u));
    EXPECT_TRUE(shutting.is_finished());
    (void)c;
}

// A retransmission falls due while the outbound queue is full: the driver
// waits for room (or its recheck) instead of passing again and again at
// once, and sends once room comes. Run in a child that an alarm ends should
// the driver spin, since the runtime would then never be idle.
TEST_F(SocketDriverTest, ADueRetransmissionWithAFullOutboundQueueWaitsForRoom) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        auto [sender, receiver] = runtime::mpsc::unbounded_channel<TcpSocketCreation>();
        driver_.reset();
        runtime::Runtime rt(runtime::Runtime::current_thread());
        Client& d = clients_.emplace_back();
        d.address = kAlice;
        d.port = 1002;
        d.next = 7'000;
        TcpSocket socket(RingBuffer(65'535), RingBuffer(kSendBuffer));
        socket.set_ack_delay(std::nullopt);
        const bool listening = socket
                                   .listen_for(IpListenEndpoint{IpAddress(kServer), kServerPort},
                                               IpListenEndpoint{IpAddress(kAlice), d.port})
                                   .has_value();
        auto control = std::make_shared<StreamControlBlock>(kSendBuffer, kSendBuffer);
        d.stream = std::make_unique<StackTcpStream>(control, notifier_);
        auto task = rt.spawn(run_tcp_socket_driver(parts(std::move(receiver))));
        const bool created = sender.send(TcpSocketCreation{std::move(socket), control, registration(d)}).has_value();
        TcpRepr syn = segment(d, SegmentControl::Syn, std::nullopt);
        syn.max_seg_size = 1460;
        device_->inbound.push_back(tcp_packet(IpAddress(kAlice), IpAddress(kServer), syn));
        ingress_.notify_one();
        rt.run_until_idle();
        const bool answered = device_->sent.size() == 1;
        device_->sent.clear();
        // The queue fills; the SYN-ACK's retransmission falls due.
        device_->room = false;
        clock_->advance(std::chrono::seconds(4));
        rt.run_until_idle();
        clock_->advance(std::chrono::seconds(1));
        rt.run_until_idle();
        const bool held = device_->sent.empty() && !task.is_finished();
        device_->room = true;
        device_->room_given.notify_one();
        rt.run_until_idle();
        const bool resent = device_->sent.size() == 1;
        task.abort();
        rt.run_until_idle();
        ::_exit(listening && created && answered && held && resent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the driver spun while its outbound queue was full";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Segments of up to 65,495 bytes: a client's initial window then covers a
// whole socket buffer, and a grant step, not the MSS, sets the size of a
// bulk sender's segments.
class SocketDriverTurnTest : public SocketDriverTest {
protected:
    SocketDriverTurnTest() : SocketDriverTest(65'535) {}

    // The payload sizes of the stack's data segments to `c` since `from`.
    static std::vector<std::size_t> payloads(const Client& c, std::size_t from) {
        std::vector<std::size_t> sizes;
        for (std::size_t i = from; i < c.seen.size(); ++i)
            if (c.seen[i].payload > 0) sizes.push_back(c.seen[i].payload);
        return sizes;
    }
};

// A pass polls before it grants, so the bytes it grants go out with the
// next one; a turn runs those passes at once, without the clock moving or
// anything waking the driver, until the socket has sent all it may.
TEST_F(SocketDriverTurnTest, OneTurnSendsEverythingTheSocketMaySendInGrantSteps) {
    Client& c = connect(kAlice, 1000);
    ASSERT_EQ(driver_->peer_budget(IpAddress(kAlice)), kSendBuffer);
    ASSERT_EQ(write(c, kSendBuffer), kSendBuffer);
    const std::size_t seen = c.seen.size();

    run();
    EXPECT_EQ(c.data, 0u);
    EXPECT_EQ(socket_of(c).send_queue(), kGrantStep);

    run_turn();
    EXPECT_EQ(c.data, kSendBuffer);
    EXPECT_EQ(payloads(c, seen), std::vector<std::size_t>(kSendBuffer / kGrantStep, kGrantStep));
    EXPECT_EQ(driver_->peer_retained(IpAddress(kAlice)), kSendBuffer);

    // With everything in flight the next turn has nothing to send.
    run_turn();
    EXPECT_EQ(payloads(c, seen).size(), kSendBuffer / kGrantStep);
}

// The client acknowledges one segment at a time, so each turn grants one
// step. The writer is woken once its buffer has room for what the socket
// holds (a window's refill), not after every step, and every byte it
// wrote still crosses.
TEST_F(SocketDriverTurnTest, AWaitingWriterIsWokenOncePerWindowNotPerGrantStep) {
    constexpr std::size_t kWriteBuffer = 2 * kSendBuffer;
    constexpr std::size_t kTotal = 1 << 20;
    Client& c = connect(kAlice, 1000, kSendBuffer, kWriteBuffer);
    std::uint32_t acked = c.received;
    std::size_t written = write(c, kWriteBuffer);
    ASSERT_EQ(written, kWriteBuffer);
    bool woken = false;
    const std::array<std::uint8_t, 1> more{};
    const auto wait_for_room = [&] {
        EXPECT_FALSE(poll_write_tcp_stream(*c.stream, more, [&] { woken = true; }).has_value());
    };
    wait_for_room();
    std::size_t wakes = 0;
    std::size_t turns = 0;
    for (; turns < 1000 && c.data < kTotal; ++turns) {
        run_turn();
        if (woken) {
            woken = false;
            ++wakes;
            if (written < kTotal) {
                written += write(c, std::min(kWriteBuffer, kTotal - written));
                if (written < kTotal) wait_for_room();
            }
        }
        clock_->advance(std::chrono::milliseconds(1));
        acked += std::min<std::uint32_t>(kGrantStep, c.received - acked);
        push(c, segment(c, SegmentControl::None, acked));
    }
    EXPECT_EQ(written, kTotal);
    EXPECT_EQ(c.data, kTotal);
    // Past the first window, one turn per grant step, and one wake-up per
    // 64 KiB of room: four grant steps each.
    EXPECT_GE(turns, (kTotal - kSendBuffer) / kGrantStep);
    EXPECT_LE(wakes, kTotal / kSendBuffer + 1) << turns << " turns";
    EXPECT_GT(wakes, 0u);
}

TEST(StackTcpListenerTest, AcceptGivesQueuedConnectionsThenNoneOnceTheQueueCloses) {
    runtime::Runtime rt(runtime::Runtime::current_thread());
    auto [sender, receiver] = runtime::mpsc::unbounded_channel<AcceptedTcpStream>();
    StackTcpListener listener(std::move(receiver));
    const IpEndpoint source{IpAddress(kAlice), 40'000};
    const IpEndpoint destination{IpAddress(kServer), kServerPort};
    auto control = std::make_shared<StreamControlBlock>(16, 16);
    ASSERT_TRUE(
        sender.send(AcceptedTcpStream{StackTcpStream(control, runtime::Notify{}), source, destination}).has_value());
    auto first = rt.block_on(listener.accept());
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->source, source);
    EXPECT_EQ((*first)->destination, destination);
    { auto gone = std::move(sender); }
    auto none = rt.block_on(listener.accept());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST_F(SocketDriverTest, AClosedTransmitQueueEndsTheDriverWithBrokenPipe) {
    auto [sender, receiver] = runtime::mpsc::unbounded_channel<TcpSocketCreation>();
    runtime::Runtime rt(runtime::Runtime::current_thread());
    device_->room = false;
    device_->closed = true;
    auto ended = rt.block_on(run_tcp_socket_driver(parts(std::move(receiver))));
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind(), stack_error::StackIoErrorKind::BrokenPipe);
    (void)sender;
}

}  // namespace
}  // namespace korvane::tcpip::tcp
