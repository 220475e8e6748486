#include "support/peer_connections.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korvane::tcpip::test {

using ip_wire::IpCidr;
using ip_wire::IpListenEndpoint;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using ip_wire::TcpRepr;
using socket::tcp::TcpSocket;
using stack_buffers::RingBuffer;
namespace delivery = socket::tcp::delivery;

namespace {

// a after b in sequence space.
bool after(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

}  // namespace

std::uint32_t StackSegment::len() const {
    const bool flag = tcp.control == SegmentControl::Syn || tcp.control == SegmentControl::Fin;
    return static_cast<std::uint32_t>(payload_len) + (flag ? 1 : 0);
}

PeerConnections::PeerConnections(std::uint64_t seed, std::size_t send_buffer, std::size_t max_sockets,
                                 std::uint16_t mss)
    : iface(1500, seed), send_buffer_(send_buffer), cap_(send_buffer * max_sockets), mss_(mss) {
    const std::vector<IpCidr> addresses = {IpCidr(ip_wire::Ipv4Address(0, 0, 0, 1), 0),
                                           IpCidr(ip_wire::Ipv6Address::loopback(), 0)};
    iface.set_addresses(addresses);
    EXPECT_TRUE(iface.add_default_route(ip_wire::Ipv4Address(0, 0, 0, 1)).has_value());
    iface.set_any_ip(true);
    cx().now = now;
    const auto created = cx().delivery.create_group(cap_, now);
    EXPECT_TRUE(created);
    group = created.value_or(delivery::GroupHandle{});
}

const delivery::DeliveryGroup& PeerConnections::group_state() {
    return *cx().delivery.lookup(group).value();
}

PeerConnections::Connection& PeerConnections::open(std::uint16_t port) {
    TcpSocket tcp_socket(RingBuffer(65535), RingBuffer(send_buffer_));
    tcp_socket.set_nagle_enabled(false);
    tcp_socket.set_keep_alive(std::chrono::seconds(28));
    tcp_socket.set_timeout(std::chrono::seconds(7200));
    tcp_socket.set_quick_ack_allowance(16);
    EXPECT_TRUE(tcp_socket.listen_for(IpListenEndpoint{kServer, kServerPort}, IpListenEndpoint{kClient, port}));
    EXPECT_TRUE(tcp_socket.delivery().attach_socket(cx().delivery, group, send_buffer_));
    Connection connection;
    connection.handle = sockets.add(std::move(tcp_socket));
    connection.port = port;
    connection.client_next = 7'000'000u * port;
    connections.push_back(connection);
    Connection& c = connections.back();

    TcpRepr syn = segment(c, SegmentControl::Syn, c.client_next, std::nullopt);
    syn.max_seg_size = mss_;
    syn.window_scale = kClientWindowShift;
    syn.sack_permitted = true;
    push(syn);
    ++c.client_next;
    poll();
    push(segment(c, SegmentControl::None, c.client_next, c.iss + 1, 65535));
    poll();
    EXPECT_EQ(socket(c).state(), socket::tcp::TcpState::Established);
    return c;
}

TcpRepr PeerConnections::segment(const Connection& connection, SegmentControl control, std::uint32_t seq,
                                 std::optional<std::uint32_t> ack, std::uint16_t window) const {
    TcpRepr tcp;
    tcp.src_port = connection.port;
    tcp.dst_port = kServerPort;
    tcp.control = control;
    tcp.seq_number = SeqNumber::from_u32(seq);
    if (ack) {
        tcp.ack_number = SeqNumber::from_u32(*ack);
    }
    tcp.window_len = window;
    return tcp;
}

std::vector<std::uint8_t> PeerConnections::packet(const TcpRepr& tcp) const {
    return tcp_packet(kClient, kServer, tcp);
}

void PeerConnections::observe(StackSegment& sent) {
    const auto found = std::find_if(connections.begin(), connections.end(),
                                    [&](const Connection& c) { return c.port == sent.client_port; });
    if (found == connections.end()) {
        return;  // a reset for a connection already gone
    }
    Connection& c = *found;
    const std::uint32_t seq = sent.tcp.seq_number.to_u32();
    if (sent.tcp.control == SegmentControl::Syn) {
        c.iss = seq;
        c.highest = seq + 1;
        c.data_high = seq + 1;
        return;
    }
    const std::uint32_t end = seq + sent.len();
    if (after(end, c.highest)) {
        c.highest = end;
    }
    const std::uint32_t data_end = seq + static_cast<std::uint32_t>(sent.payload_len);
    if (sent.payload_len > 0 && after(data_end, c.data_high)) {
        fresh_sent_ += data_end - c.data_high;
        c.data_high = data_end;
    }
}

std::vector<StackSegment> PeerConnections::poll() {
    cx().now = now;
    // As the runner does: poll until nothing more moves.
    for (int i = 0; i < 10'000 && iface.poll(now, device, sockets); ++i) {
    }
    std::vector<StackSegment> out;
    for (const std::vector<std::uint8_t>& bytes : device.take_sent()) {
        const auto parsed = parse_packet(bytes);
        EXPECT_TRUE(parsed);
        if (!parsed) {
            continue;
        }
        const TcpRepr* tcp = std::get_if<TcpRepr>(&parsed->transport);
        if (tcp == nullptr) {
            continue;
        }
        StackSegment sent{tcp->dst_port, *tcp, tcp->payload.size()};
        sent.tcp.payload = {};
        observe(sent);
        out.push_back(sent);
    }
    return out;
}

delivery::GroupSnapshot PeerConnections::pass(bool stream_pending) {
    cx().now = now;
    delivery::PeerSnapshot peer;
    peer.cap = cap_;
    for (const Connection& c : connections) {
        TcpSocket& s = socket(c);
        const auto report = s.refresh_demand(cx(), stream_pending);
        EXPECT_TRUE(report);
        if (report) {
            peer.largest_rto = std::max(peer.largest_rto, report->rto);
            peer.largest_mss = std::max<std::uint64_t>(peer.largest_mss, report->effective_mss);
        }
        peer.retained_bytes += s.send_queue();
        const std::optional<stack_time::StackInstant> deadline = s.next_deadline();
        if (deadline && (!peer.deadline || *deadline < *peer.deadline)) {
            peer.deadline = deadline;
        }
    }
    const auto snapshot = cx().delivery.update_group_model(group, now, peer);
    EXPECT_TRUE(snapshot);
    for (auto it = connections.begin(); it != connections.end();) {
        TcpSocket& s = socket(*it);
        if (s.state() == socket::tcp::TcpState::Closed) {
            EXPECT_TRUE(s.delivery().detach_socket(cx().delivery));
            sockets.remove(it->handle);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
    return snapshot.value_or(delivery::GroupSnapshot{});
}

std::uint64_t PeerConnections::sockets_outstanding() {
    std::uint64_t sum = 0;
    for (const Connection& c : connections) {
        const TcpSocket& s = socket(c);
        sum += s.delivery().outstanding_bytes() + s.delivery().bytes_to_release();
    }
    return sum;
}

}  // namespace korvane::tcpip::test
