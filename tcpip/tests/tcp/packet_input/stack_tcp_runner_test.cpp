// The TCP runner of a built stack, driven in process on a manual clock:
// the test plays a client through the stack's port and the application
// through its listener. A connection's handshake and data, a window's
// worth sent in one go, ICMP echo, how the runner ends (the port or the
// listener gone), and a socket-limit permit that outlives its stream until
// the socket is gone.
#include "tcpip/stack/stack_builder.hpp"
#include "tcpip/tcp/packet_input/tcp_admission.hpp"

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tcpip {
namespace {

using namespace ip_wire;
using stack::StackSettings;
using test::Bytes;
namespace runtime = platform::runtime;

const IpEndpoint kService{Ipv4Address(203, 0, 113, 10), 80};

using RunnerResult = std::expected<void, stack_error::StackIoError>;

// One built stack whose runner runs on a single-threaded runtime.
struct Stack {
    explicit Stack(StackSettings settings) {
        settings.tcp_enabled = true;
        auto built = stack::build_user_space_stack(std::move(settings), clock);
        EXPECT_TRUE(built.has_value());
        port.emplace(std::move(built->port));
        listener.emplace(std::move(*built->tcp_listener));
        runner.emplace(rt.spawn(std::move(*built->tcp_runner)));
        rt.run_until_idle();
    }

    void put(Bytes packet) {
        ASSERT_TRUE(port->port_start_send(std::move(packet)).has_value());
        ASSERT_EQ(port->port_flush(), stack::FlushOutcome::Done);
        rt.run_until_idle();
    }
    // What the stack has sent since the last call.
    std::vector<test::ParsedPacket> take(std::vector<Bytes>& keep) {
        rt.run_until_idle();
        std::vector<test::ParsedPacket> out;
        while (auto packet = port->port_poll_next()) {
            keep.push_back(std::move(*packet));
        }
        for (const Bytes& packet : keep) {
            auto parsed = test::parse_packet(packet);
            EXPECT_TRUE(parsed.has_value());
            if (parsed) out.push_back(*parsed);
        }
        return out;
    }
    std::optional<TcpRepr> segment_out() {
        sent.clear();
        auto out = take(sent);
        if (out.size() != 1 || !std::holds_alternative<TcpRepr>(out[0].transport)) return std::nullopt;
        return std::get<TcpRepr>(out[0].transport);
    }

    runtime::Runtime rt{runtime::Runtime::current_thread()};
    std::shared_ptr<runtime::ManualClock> clock = runtime::ManualClock::create();
    std::optional<stack::StackPort> port;
    std::optional<tcp::StackTcpListener> listener;
    std::optional<runtime::JoinHandle<RunnerResult>> runner;
    std::vector<Bytes> sent;
};

// The client's side of one connection.
struct Client {
    IpEndpoint endpoint;
    std::uint32_t next = 1000;
    std::uint32_t acked = 0;
    std::uint16_t mss = 1460;
    std::optional<std::uint8_t> window_shift{};

    Bytes packet(SegmentControl control, std::span<const std::uint8_t> payload = {}) {
        TcpRepr tcp;
        tcp.src_port = endpoint.port;
        tcp.dst_port = kService.port;
        tcp.control = control;
        tcp.seq_number = SeqNumber::from_u32(next);
        if (control == SegmentControl::Syn) {
            tcp.max_seg_size = mss;
            tcp.window_scale = window_shift;
        } else {
            tcp.ack_number = SeqNumber::from_u32(acked);
        }
        tcp.window_len = 65535;
        tcp.payload = payload;
        return test::tcp_packet(endpoint.address, kService.address, tcp);
    }

    // The handshake through `stack`; false when no SYN-ACK came.
    bool connect(Stack& stack) {
        stack.put(packet(SegmentControl::Syn));
        const auto syn_ack = stack.segment_out();
        if (!syn_ack || syn_ack->control != SegmentControl::Syn || !syn_ack->ack_number) return false;
        ++next;
        acked = syn_ack->seq_number.to_u32() + 1;
        stack.put(packet(SegmentControl::None));
        return true;
    }
};

tcp::AcceptedTcpStream accept(Stack& stack) {
    auto accepted = stack.rt.block_on(stack.listener->accept());
    EXPECT_TRUE(accepted.has_value() && accepted->has_value());
    return std::move(**accepted);
}

TEST(StackTcpRunner, AnAdmittedConnectionCarriesBytesBothWays) {
    Stack stack(stack::default_stack_settings());
    Client client{{Ipv4Address(198, 18, 0, 2), 40000}};
    ASSERT_TRUE(client.connect(stack));
    tcp::AcceptedTcpStream accepted = accept(stack);
    EXPECT_EQ(accepted.source, client.endpoint);
    EXPECT_EQ(accepted.destination, kService);

    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    stack.put(client.packet(SegmentControl::Psh, hello));
    Bytes read(16);
    const auto got = stack.rt.block_on(accepted.stream.read(read));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Bytes(read.begin(), read.begin() + static_cast<std::ptrdiff_t>(*got)), hello);

    const Bytes world = {'w', 'o', 'r', 'l', 'd'};
    const auto written = stack.rt.block_on(accepted.stream.write(world));
    ASSERT_TRUE(written.has_value() && written->has_value());
    std::vector<Bytes> kept;
    bool seen = false;
    for (const auto& packet : stack.take(kept)) {
        const auto* tcp = std::get_if<TcpRepr>(&packet.transport);
        if (tcp && Bytes(tcp->payload.begin(), tcp->payload.end()) == world) seen = true;
    }
    EXPECT_TRUE(seen);
}

// The driver sleeps until its earliest deadline: the keep-alive is far off
// when the application writes, and the segment that goes unacknowledged is
// sent again once its retransmission timeout has passed on the clock, not
// before.
TEST(StackTcpRunner, AnUnacknowledgedSegmentIsSentAgainWhenItsTimeoutComes) {
    Stack stack(stack::default_stack_settings());
    Client client{{Ipv4Address(198, 18, 0, 2), 40000}};
    ASSERT_TRUE(client.connect(stack));
    tcp::AcceptedTcpStream accepted = accept(stack);
    // Past the handshake's own instants: only the keep-alive is ahead.
    stack.clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(stack.segment_out().has_value());

    const Bytes data = {'d', 'a', 't', 'a'};
    const auto written = stack.rt.block_on(accepted.stream.write(data));
    ASSERT_TRUE(written.has_value() && written->has_value());
    const auto first = stack.segment_out();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Bytes(first->payload.begin(), first->payload.end()), data);

    // The least timeout is 200 ms.
    stack.clock->advance(std::chrono::milliseconds(150));
    EXPECT_FALSE(stack.segment_out().has_value());
    std::optional<TcpRepr> again;
    for (int step = 0; step < 60 && !again; ++step) {
        stack.clock->advance(std::chrono::milliseconds(50));
        again = stack.segment_out();
    }
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->seq_number, first->seq_number);
    EXPECT_EQ(Bytes(again->payload.begin(), again->payload.end()), data);
}

// 64 KiB written with the window open leave as four grant steps before the
// clock moves or anything but the write itself wakes the runner: the
// runner passes again at once and hands the held segments to the port.
TEST(StackTcpRunner, AWindowsWorthOfWrittenBytesLeavesAtOnce) {
    StackSettings settings = stack::default_stack_settings();
    settings.mtu = 65'535;
    Stack stack(std::move(settings));
    Client client{{Ipv4Address(198, 18, 0, 2), 40000}};
    client.mss = 65'495;
    client.window_shift = 7;
    ASSERT_TRUE(client.connect(stack));
    tcp::AcceptedTcpStream accepted = accept(stack);

    Bytes data(64 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    const auto written = stack.rt.block_on(accepted.stream.write(data));
    ASSERT_TRUE(written.has_value() && written->has_value());
    ASSERT_EQ(**written, data.size());
    std::vector<Bytes> kept;
    Bytes sent;
    std::vector<std::size_t> sizes;
    for (const auto& packet : stack.take(kept)) {
        const auto* tcp = std::get_if<TcpRepr>(&packet.transport);
        ASSERT_NE(tcp, nullptr);
        EXPECT_EQ(tcp->seq_number.to_u32(), client.acked + sent.size());
        sizes.push_back(tcp->payload.size());
        sent.insert(sent.end(), tcp->payload.begin(), tcp->payload.end());
    }
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, tcp::kGrantStep));
    EXPECT_TRUE(sent == data);
}

TEST(StackTcpRunner, IcmpEchoIsAnsweredOnlyWhenIcmpIsOn) {
    const Ipv4Address client(198, 18, 0, 2);
    const Bytes ping = test::icmpv4_packet(client, *kService.address.ipv4(),
                                           Icmpv4Repr{Icmpv4Repr::EchoRequest{7, 1, Bytes{1, 2, 3}}});
    for (const bool icmp : {true, false}) {
        SCOPED_TRACE(icmp ? "ICMP on" : "ICMP off");
        StackSettings settings = stack::default_stack_settings();
        settings.tcp_enabled = true;
        settings.icmp_enabled = icmp;
        Stack stack(std::move(settings));
        stack.put(ping);
        std::vector<Bytes> kept;
        const auto out = stack.take(kept);
        ASSERT_EQ(out.size(), icmp ? 1u : 0u);
        if (icmp) {
            const auto* reply = std::get_if<Icmpv4Repr>(&out[0].transport);
            ASSERT_NE(reply, nullptr);
            EXPECT_TRUE(std::holds_alternative<Icmpv4Repr::EchoReply>(reply->message));
            EXPECT_EQ(out[0].ip.src_addr(), kService.address);
            EXPECT_EQ(out[0].ip.dst_addr(), IpAddress(client));
        }
    }
}

TEST(StackTcpRunner, DroppingThePortEndsTheRunnerWithSuccess) {
    platform::logging::TestSink sink;
    Stack stack(stack::default_stack_settings());
    Client client{{Ipv4Address(198, 18, 0, 2), 40000}};
    ASSERT_TRUE(client.connect(stack));
    tcp::AcceptedTcpStream accepted = accept(stack);
    stack.port.reset();
    stack.rt.run_until_idle();
    ASSERT_TRUE(stack.runner->is_finished());
    const auto ended = stack.rt.block_on(stack.runner->join());
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    EXPECT_TRUE(ended->value().has_value());
    EXPECT_EQ(sink.count(tcp::kTcpTarget, "VirtDevice::poll thread exited"), 1u);
    // The connection went with the runner.
    Bytes read(4);
    EXPECT_EQ(stack.rt.block_on(accepted.stream.read(read)), runtime::JoinResult<std::size_t>(0));
}

TEST(StackTcpRunner, DroppingTheListenerEndsTheRunnerAtTheNextNewSyn) {
    Stack stack(stack::default_stack_settings());
    Client first{{Ipv4Address(198, 18, 0, 2), 40000}};
    ASSERT_TRUE(first.connect(stack));
    stack.listener.reset();
    // Segments of a known connection still flow.
    stack.put(first.packet(SegmentControl::Psh, Bytes{1}));
    EXPECT_FALSE(stack.runner->is_finished());
    Client second{{Ipv4Address(198, 18, 0, 2), 40001}};
    stack.put(second.packet(SegmentControl::Syn));
    ASSERT_TRUE(stack.runner->is_finished());
    const auto ended = stack.rt.block_on(stack.runner->join());
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    ASSERT_FALSE(ended->value().has_value());
    EXPECT_EQ(ended->value().error().message(), "TCP admission receiver closed");
}

// The stream's release starts the close; the socket-limit permit stays
// taken until the socket itself is gone after TIME-WAIT.
TEST(StackTcpRunner, AReleasedStreamHoldsItsSocketLimitUntilTheSocketIsGone) {
    platform::logging::TestSink sink;
    StackSettings settings = stack::default_stack_settings();
    settings.tcp_socket_limit = 1;
    Stack stack(std::move(settings));
    Client first{{Ipv4Address(198, 18, 0, 2), 40000}};
    ASSERT_TRUE(first.connect(stack));
    { tcp::AcceptedTcpStream accepted = accept(stack); }
    const auto fin = stack.segment_out();
    ASSERT_TRUE(fin.has_value());
    EXPECT_EQ(fin->control, SegmentControl::Fin);

    Client second{{Ipv4Address(198, 18, 0, 3), 40000}};
    stack.put(second.packet(SegmentControl::Syn));
    EXPECT_FALSE(stack.segment_out().has_value());
    EXPECT_EQ(sink.count(tcp::packet_input::kPacketInputTarget, tcp::packet_input::kAdmissionExhausted), 1u);

    // The client closes too: the stack's socket waits in TIME-WAIT.
    first.acked = fin->seq_number.to_u32() + 1;
    stack.put(first.packet(SegmentControl::Fin));
    ++first.next;
    ASSERT_TRUE(stack.segment_out().has_value());
    stack.put(second.packet(SegmentControl::Syn));
    EXPECT_FALSE(stack.segment_out().has_value());

    stack.clock->advance(std::chrono::seconds(11));
    stack.rt.run_until_idle();
    stack.put(second.packet(SegmentControl::Syn));
    const auto syn_ack = stack.segment_out();
    ASSERT_TRUE(syn_ack.has_value());
    EXPECT_EQ(syn_ack->control, SegmentControl::Syn);
    EXPECT_EQ(sink.count(tcp::packet_input::kPacketInputTarget, tcp::packet_input::kAdmissionRestored), 1u);
}

}  // namespace
}  // namespace korvane::tcpip
