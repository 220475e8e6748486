#include "support/tcp_socket_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::tcpip::test {

using ip_wire::IpAddress;
using ip_wire::IpEndpoint;
using ip_wire::IpListenEndpoint;
using ip_wire::SegmentControl;
using ip_wire::SeqNumber;
using ip_wire::TcpRepr;
using socket::tcp::InterfaceContext;
using socket::tcp::StackRandom;
using socket::tcp::TcpSocket;
using stack_buffers::RingBuffer;

std::size_t SentSegment::len() const {
    const bool flag = tcp.control == SegmentControl::Syn || tcp.control == SegmentControl::Fin;
    return payload.size() + (flag ? 1 : 0);
}

Bytes pattern(std::size_t count, std::size_t from) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
    }
    return bytes;
}

TcpSocketHarness::TcpSocketHarness(const HarnessOptions& options)
    : socket(RingBuffer(options.rx_buffer), RingBuffer(options.tx_buffer)),
      cx{stack_time::instant_at(1'000'000), options.mtu, StackRandom(options.seed), {}} {
    if (options.ipv6) {
        local_ = IpEndpoint{ip_wire::Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10), 443};
        peer_ = IpEndpoint{ip_wire::Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2), 40000};
    } else {
        local_ = IpEndpoint{ip_wire::Ipv4Address(203, 0, 113, 10), 443};
        peer_ = IpEndpoint{ip_wire::Ipv4Address(10, 77, 0, 2), 40000};
    }
    socket.set_nagle_enabled(false);
    socket.set_keep_alive(std::chrono::seconds(28));
    socket.set_timeout(std::chrono::seconds(7200));
    socket.set_quick_ack_allowance(16);
    EXPECT_TRUE(
        socket.listen_for(IpListenEndpoint{local_.address, local_.port}, IpListenEndpoint{peer_.address, peer_.port}));
    if (options.join_group) {
        const auto created = cx.delivery.create_group(options.tx_buffer, cx.now);
        EXPECT_TRUE(created);
        if (created) {
            group = *created;
            EXPECT_TRUE(socket.delivery().attach_socket(cx.delivery, *group, options.tx_buffer));
        }
    }
}

const socket::tcp::delivery::DeliveryGroup& TcpSocketHarness::group_state() const {
    const socket::tcp::delivery::DeliveryGroup* found = group ? cx.delivery.find(*group) : nullptr;
    if (found == nullptr) {
        ADD_FAILURE() << "the socket belongs to no delivery group";
        static const socket::tcp::delivery::DeliveryGroup kNone;
        return kNone;
    }
    return *found;
}

TcpRepr TcpSocketHarness::segment(SegmentControl control, std::uint32_t seq, std::optional<std::uint32_t> ack,
                                  std::uint16_t window, std::span<const std::uint8_t> payload) const {
    TcpRepr tcp;
    tcp.src_port = peer_.port;
    tcp.dst_port = local_.port;
    tcp.control = control;
    tcp.seq_number = SeqNumber::from_u32(seq);
    if (ack) {
        tcp.ack_number = SeqNumber::from_u32(*ack);
    }
    tcp.window_len = window;
    tcp.payload = payload;
    return tcp;
}

std::optional<SentSegment> TcpSocketHarness::capture(const ip_wire::IpRepr& ip, const TcpRepr& tcp) const {
    SentSegment sent{ip, tcp, Bytes(tcp.payload.begin(), tcp.payload.end())};
    sent.tcp.payload = {};
    EXPECT_EQ(ip.src_addr(), local_.address);
    EXPECT_EQ(ip.dst_addr(), peer_.address);
    EXPECT_EQ(ip.payload_len(), tcp.buffer_len());
    EXPECT_LE(ip.buffer_len(), cx.mtu) << "a segment larger than the MTU";
    return sent;
}

std::optional<SentSegment> TcpSocketHarness::deliver(const TcpRepr& tcp, socket::tcp::TcpSocket::PayloadStaged staged) {
    const ip_wire::IpRepr ip(peer_.address, local_.address, ip_wire::IpProtocol::Tcp, tcp.buffer_len(), 64);
    EXPECT_TRUE(socket.matches_segment(ip, tcp)) << ip_wire::to_string(tcp);
    const std::optional<socket::tcp::TcpReply> reply = socket.handle_segment(cx, ip, tcp, staged);
    if (check_latch_) {
        EXPECT_EQ(cx.delivery_error(), std::nullopt) << "after " << ip_wire::to_string(tcp);
    }
    if (!reply) {
        return std::nullopt;
    }
    // A reset answers with reversed endpoints of its own.
    SentSegment sent{reply->ip, reply->tcp, {}};
    EXPECT_EQ(reply->ip.dst_addr(), peer_.address);
    EXPECT_EQ(reply->tcp.dst_port, peer_.port);
    return sent;
}

std::optional<SentSegment> TcpSocketHarness::poll() {
    std::optional<SentSegment> sent;
    const auto emit = [&](const ip_wire::IpRepr& ip, const TcpRepr& tcp) -> socket::tcp::EmitSegment::Result {
        if (refuse_next_) {
            refuse_next_ = false;
            return std::unexpected(socket::tcp::DeviceExhausted{});
        }
        sent = capture(ip, tcp);
        return {};
    };
    const std::expected<bool, socket::tcp::DeviceExhausted> produced = socket.produce_segment(cx, emit);
    EXPECT_EQ(produced.value_or(false), sent.has_value());
    if (check_latch_) {
        EXPECT_EQ(cx.delivery_error(), std::nullopt) << "after an emission";
    }
    return sent;
}

TcpSocketHarness::BurstResult TcpSocketHarness::burst(std::size_t limit, std::size_t bytes) {
    BurstResult result;
    const auto emit = [&](const ip_wire::IpRepr& ip, const TcpRepr& tcp) -> socket::tcp::EmitSegment::Result {
        if (refuse_next_) {
            refuse_next_ = false;
            return std::unexpected(socket::tcp::DeviceExhausted{});
        }
        if (auto sent = capture(ip, tcp)) {
            result.segments.push_back(std::move(*sent));
        }
        return {};
    };
    const socket::tcp::TcpSocket::Burst burst = socket.produce_burst(cx, emit, limit, bytes);
    EXPECT_EQ(burst.segments, result.segments.size());
    result.exhausted = burst.exhausted;
    if (check_latch_) {
        EXPECT_EQ(cx.delivery_error(), std::nullopt) << "after a burst";
    }
    return result;
}

std::vector<SentSegment> TcpSocketHarness::poll_all() {
    std::vector<SentSegment> all;
    for (int i = 0; i < 1000; ++i) {
        std::optional<SentSegment> sent = poll();
        if (!sent) {
            return all;
        }
        all.push_back(std::move(*sent));
    }
    ADD_FAILURE() << "the socket kept sending";
    return all;
}

SentSegment TcpSocketHarness::establish(const PeerSyn& syn) {
    TcpRepr tcp = segment(SegmentControl::Syn, syn.seq, std::nullopt, syn.window);
    tcp.max_seg_size = syn.mss;
    tcp.window_scale = syn.window_scale;
    tcp.sack_permitted = syn.sack_permitted;
    EXPECT_FALSE(deliver(tcp));
    std::optional<SentSegment> syn_ack = poll();
    EXPECT_TRUE(syn_ack && syn_ack->is(SegmentControl::Syn) && syn_ack->tcp.ack_number);
    if (!syn_ack) {
        return SentSegment{ip_wire::IpRepr(ip_wire::Ipv4Repr{}), TcpRepr{}, {}};
    }
    peer_next = syn.seq + 1;
    local_next = syn_ack->seq() + 1;
    const std::uint16_t window =
        syn.window_scale ? static_cast<std::uint16_t>(syn.window >> *syn.window_scale) : syn.window;
    EXPECT_FALSE(deliver(segment(SegmentControl::None, peer_next, local_next, window)));
    EXPECT_EQ(socket.state(), socket::tcp::TcpState::Established);
    return *syn_ack;
}

std::optional<SentSegment> TcpSocketHarness::peer_data(std::span<const std::uint8_t> data, std::uint16_t window) {
    const std::optional<SentSegment> reply = deliver(segment(SegmentControl::Psh, peer_next, local_next, window, data));
    peer_next += static_cast<std::uint32_t>(data.size());
    return reply;
}

std::optional<SentSegment> TcpSocketHarness::peer_ack(std::uint32_t ack, std::uint16_t window,
                                                      std::vector<ip_wire::TcpSackRange> sack) {
    TcpRepr tcp = segment(SegmentControl::None, peer_next, ack, window);
    for (std::size_t i = 0; i < sack.size() && i < tcp.sack_ranges.size(); ++i) {
        tcp.sack_ranges[i] = sack[i];
    }
    return deliver(tcp);
}

}  // namespace korvane::tcpip::test
