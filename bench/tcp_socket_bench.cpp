// The user-space stack's TCP socket on an established IPv4 connection with
// SACK, driven as the interface drives it: a 1,000-byte data segment from
// the peer handled, the application's read and the acknowledgement built;
// and a 1,000-byte segment of our data built, then the peer's ACK of it
// handled. The socket belongs to a delivery group, so every segment of
// ours is also recorded, acknowledged and sampled by the group's rate
// model. Reported in segments per second with heap allocations per segment
// (target: none; processing, emission and delivery accounting allocate
// nothing).
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace {

using namespace korvane::tcpip;
using ip_wire::IpEndpoint;
using ip_wire::IpListenEndpoint;
using ip_wire::IpRepr;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using ip_wire::TcpRepr;
using socket::tcp::EmitSegment;
using socket::tcp::InterfaceContext;
using socket::tcp::TcpSocket;

constexpr std::size_t kSegment = 1000;
constexpr std::uint32_t kPeerIss = 1'000'000;

// One socket in ESTABLISHED with a peer that offered MSS 1,460, SACK and
// window scale 7; the stack's settings for its sockets.
struct Connection {
    IpEndpoint local{ip_wire::Ipv4Address(203, 0, 113, 10), 443};
    IpEndpoint peer{ip_wire::Ipv4Address(10, 77, 0, 2), 40000};
    TcpSocket socket{stack_buffers::RingBuffer(393'216), stack_buffers::RingBuffer(819'200)};
    InterfaceContext cx{stack_time::instant_at(1'000'000), 1500, socket::tcp::StackRandom(7), {}};
    std::uint32_t peer_next = kPeerIss + 1;
    std::uint32_t local_next = 0;
    std::optional<TcpRepr> last_sent;

    Connection() {
        socket.set_nagle_enabled(false);
        socket.set_keep_alive(std::chrono::seconds(28));
        socket.set_timeout(std::chrono::seconds(7200));
        socket.set_quick_ack_allowance(16);
        const auto group = cx.delivery.create_group(socket.send_capacity(), cx.now);
        if (!group || !socket.delivery().attach_socket(cx.delivery, *group, socket.send_capacity())) {
            return;
        }
        if (!socket.listen_for(IpListenEndpoint{local.address, local.port},
                               IpListenEndpoint{peer.address, peer.port})) {
            return;
        }
        TcpRepr syn = segment(SegmentControl::Syn, kPeerIss, std::nullopt, 65535);
        syn.max_seg_size = 1460;
        syn.window_scale = 7;
        syn.sack_permitted = true;
        deliver(syn);
        produce();
        local_next = last_sent ? last_sent->seq_number.to_u32() + 1 : 0;
        deliver(segment(SegmentControl::None, peer_next, local_next, 8192));
    }

    TcpRepr segment(SegmentControl control, std::uint32_t seq, std::optional<std::uint32_t> ack, std::uint16_t window,
                    std::span<const std::uint8_t> payload = {}) const {
        TcpRepr tcp;
        tcp.src_port = peer.port;
        tcp.dst_port = local.port;
        tcp.control = control;
        tcp.seq_number = SeqNumber::from_u32(seq);
        if (ack) {
            tcp.ack_number = SeqNumber::from_u32(*ack);
        }
        tcp.window_len = window;
        tcp.payload = payload;
        return tcp;
    }

    void deliver(const TcpRepr& tcp) {
        const IpRepr ip(peer.address, local.address, ip_wire::IpProtocol::Tcp, tcp.buffer_len(), 64);
        benchmark::DoNotOptimize(socket.handle_segment(cx, ip, tcp));
    }

    bool produce() {
        last_sent.reset();
        const auto emit = [&](const IpRepr&, const TcpRepr& tcp) -> EmitSegment::Result {
            last_sent = tcp;
            return {};
        };
        return socket.produce_segment(cx, emit).value_or(false);
    }
};

void report(benchmark::State& state, const Connection& c, std::uint64_t allocations_before, std::uint64_t failures) {
    failures += c.cx.delivery_error() ? 1 : 0;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_segment"] =
        static_cast<double>(g_allocations.load() - allocations_before) / iterations;
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegment));
}

// Peer data in, the application reads it, our ACK out (the quick ACKs are
// used up before timing, so every second segment is acknowledged through
// the one-MSS rule and the others wait for the delayed-ACK timer).
void BM_TcpSocketReceiveSegment(benchmark::State& state) {
    Connection c;
    std::array<std::uint8_t, kSegment> payload{};
    std::array<std::uint8_t, kSegment> read{};
    std::uint64_t failures = 0;
    const auto step = [&] {
        c.deliver(c.segment(SegmentControl::Psh, c.peer_next, c.local_next, 8192, payload));
        c.peer_next += kSegment;
        failures += c.socket.recv_slice(read).value_or(0) == kSegment ? 0 : 1;
        c.produce();
        c.cx.now += std::chrono::microseconds(10);
    };
    for (int i = 0; i < 32; ++i) {
        step();
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        step();
    }
    report(state, c, before, failures);
}
BENCHMARK(BM_TcpSocketReceiveSegment);

// Our data out, the peer's ACK of it in.
void BM_TcpSocketSendSegment(benchmark::State& state) {
    Connection c;
    std::array<std::uint8_t, kSegment> data{};
    std::uint64_t failures = 0;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        failures += c.socket.send_slice(data).value_or(0) == kSegment ? 0 : 1;
        if (!c.produce() || !c.last_sent || c.last_sent->payload.size() != kSegment) {
            ++failures;
        }
        c.local_next += kSegment;
        c.cx.now += std::chrono::microseconds(10);
        c.deliver(c.segment(SegmentControl::None, c.peer_next, c.local_next, 8192));
    }
    report(state, c, before, failures);
}
BENCHMARK(BM_TcpSocketSendSegment);

}  // namespace
