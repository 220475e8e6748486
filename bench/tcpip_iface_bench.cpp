// The user-space stack's IP interface with many sockets: finding the socket
// of a received segment through the socket set's endpoint index, against
// offering the segment to every slot in order (what the index replaces);
// and one whole poll (a received segment handed to its socket, then the
// egress pass, which visits the sockets that have something to do) with 1
// to 50,000 idle sockets. Reported in nanoseconds per lookup or poll with
// heap allocations per poll: none, as the device lends its buffers and
// takes the received packet back, as the stack's virtual device does.
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "tcpip/iface/device.hpp"
#include "tcpip/iface/interface.hpp"
#include "tcpip/iface/socket_set.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace {

using namespace korvane::tcpip;
using iface::SocketSet;
using ip_wire::IpAddress;
using ip_wire::IpListenEndpoint;
using ip_wire::IpRepr;
using ip_wire::Ipv4Address;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using ip_wire::TcpRepr;
using socket::tcp::TcpSocket;

const IpAddress kLocal = Ipv4Address(203, 0, 113, 10);

// Peer `i`: one of 65,000 ports on one of many addresses.
IpAddress peer_address(std::size_t i) {
    return Ipv4Address::from_u32(0x0a4d0000u + static_cast<std::uint32_t>(i / 60000));
}
std::uint16_t peer_port(std::size_t i) {
    return static_cast<std::uint16_t>(1024 + i % 60000);
}

// `count` sockets listening on port 443 each for one peer, as the stack's
// sockets do.
SocketSet listeners(std::size_t count) {
    SocketSet set;
    for (std::size_t i = 0; i < count; ++i) {
        TcpSocket socket(stack_buffers::RingBuffer(64), stack_buffers::RingBuffer(64));
        (void)socket.listen_for(IpListenEndpoint{kLocal, 443}, IpListenEndpoint{peer_address(i), peer_port(i)});
        set.add(std::move(socket));
    }
    return set;
}

TcpRepr syn_from(std::size_t i) {
    TcpRepr tcp;
    tcp.src_port = peer_port(i);
    tcp.dst_port = 443;
    tcp.control = SegmentControl::Syn;
    tcp.seq_number = SeqNumber(1000);
    tcp.window_len = 65535;
    return tcp;
}

// Looks up a SYN from each peer in turn (in a scattered order) with
// `find`, which gives the socket's handle.
template <typename Find>
void look_up_peers(benchmark::State& state, Find&& find) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SocketSet set = listeners(count);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t peer = (i++ * 7919) % count;
        const IpRepr ip(peer_address(peer), kLocal, ip_wire::IpProtocol::Tcp, 20, 64);
        benchmark::DoNotOptimize(find(set, ip, syn_from(peer)));
    }
}

void BM_FindSocketThroughTheIndex(benchmark::State& state) {
    look_up_peers(state,
                  [](SocketSet& set, const IpRepr& ip, const TcpRepr& tcp) { return set.find_for_segment(ip, tcp); });
}
BENCHMARK(BM_FindSocketThroughTheIndex)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);

void BM_FindSocketInSlotOrder(benchmark::State& state) {
    look_up_peers(state, [](SocketSet& set, const IpRepr& ip, const TcpRepr& tcp) {
        std::optional<iface::SocketHandle> found;
        set.for_each([&](const TcpSocket& socket, const iface::SocketMeta& meta) {
            if (!found && socket.matches_segment(ip, tcp)) {
                found = meta.handle;
            }
        });
        return found;
    });
}
BENCHMARK(BM_FindSocketInSlotOrder)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);

// Hands out one queued packet at a time and drops what is sent, keeping
// the storage of both for the next poll.
class LoopDevice : public iface::Device {
public:
    std::size_t mtu() const override { return 1500; }
    std::optional<iface::Received> receive() override {
        if (!pending_) {
            return std::nullopt;
        }
        pending_ = false;
        return iface::Received{std::move(packet_), iface::TxToken(*this)};
    }
    std::optional<iface::TxToken> transmit() override { return iface::TxToken(*this); }
    void recycle(std::vector<std::uint8_t> packet) override { packet_ = std::move(packet); }
    void queue(const std::vector<std::uint8_t>& packet) {
        packet_.assign(packet.begin(), packet.end());
        pending_ = true;
    }

protected:
    void send(std::vector<std::uint8_t> packet) override { sent_ = std::move(packet); }
    std::vector<std::uint8_t> packet_buffer(std::size_t length) override {
        std::vector<std::uint8_t> buffer = std::move(sent_);
        buffer.resize(length);
        return buffer;
    }

private:
    std::vector<std::uint8_t> packet_;
    std::vector<std::uint8_t> sent_;
    bool pending_ = false;
};

// A poll with one orphan ACK segment, answered with a reset, then the
// egress pass over every listening socket.
void BM_PollOneSegment(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    SocketSet set = listeners(count);
    iface::Interface iface(1500, 7);
    const std::array<ip_wire::IpCidr, 2> addresses = {ip_wire::IpCidr(Ipv4Address(0, 0, 0, 1), 0),
                                                      ip_wire::IpCidr(ip_wire::Ipv6Address::loopback(), 0)};
    iface.set_addresses(addresses);
    (void)iface.add_default_route(Ipv4Address(0, 0, 0, 1));
    iface.set_any_ip(true);

    TcpRepr ack;
    ack.src_port = 9;
    ack.dst_port = 443;
    ack.seq_number = SeqNumber(5);
    ack.ack_number = SeqNumber(7);
    ack.window_len = 100;
    const IpRepr ip(IpAddress(Ipv4Address(10, 99, 0, 1)), kLocal, ip_wire::IpProtocol::Tcp, ack.buffer_len(), 64);
    std::vector<std::uint8_t> packet(ip.buffer_len());
    ip.emit(packet, {});
    ack.emit(std::span(packet).subspan(20), ip.src_addr(), ip.dst_addr(), {});

    LoopDevice device;
    std::int64_t now = 0;
    const auto before = g_allocations.load();
    for (auto _ : state) {
        device.queue(packet);
        benchmark::DoNotOptimize(iface.poll(stack_time::instant_at(++now), device, set));
    }
    state.counters["allocs_per_poll"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PollOneSegment)->Arg(1)->Arg(1000)->Arg(10000)->Arg(50000);

}  // namespace
