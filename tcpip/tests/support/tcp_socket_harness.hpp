// Scripted segment exchanges with one `TcpSocket` on a hand-driven stack
// clock: the test plays the peer, hands segments to the socket, takes what
// the socket emits (payload copied out of the send buffer) and moves time
// forward. The socket is set up as the stack sets up its sockets (Nagle
// off, keep-alive 28 s, idle timeout 7,200 s, 16 quick ACKs) and listens
// for one peer; `establish` runs the three-way handshake.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/socket/tcp/tcp_socket.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane::tcpip::test {

using Bytes = std::vector<std::uint8_t>;

// What the socket emitted; `tcp.payload` is empty, the bytes are in
// `payload`.
struct SentSegment {
    ip_wire::IpRepr ip;
    ip_wire::TcpRepr tcp;
    Bytes payload;

    std::uint32_t seq() const { return tcp.seq_number.to_u32(); }
    std::uint32_t ack() const { return tcp.ack_number ? tcp.ack_number->to_u32() : 0; }
    bool is(ip_wire::SegmentControl control) const { return tcp.control == control; }
    // Sequence space taken: payload plus SYN or FIN.
    std::size_t len() const;
};

struct HarnessOptions {
    std::size_t rx_buffer = 65535;
    std::size_t tx_buffer = 65535;
    std::size_t mtu = 1504;
    std::uint64_t seed = 0x5eed;
    bool ipv6 = false;
    // The socket joins a delivery group of its own (cap: the send buffer),
    // and every exchange checks that no accounting error was latched.
    bool join_group = true;
};

// The peer's SYN options.
struct PeerSyn {
    std::uint32_t seq = 1'000'000;
    std::optional<std::uint16_t> mss = 1000;
    std::optional<std::uint8_t> window_scale = std::nullopt;
    bool sack_permitted = true;
    std::uint16_t window = 65535;
};

class TcpSocketHarness {
public:
    explicit TcpSocketHarness(const HarnessOptions& options = {});

    socket::tcp::TcpSocket socket;
    socket::tcp::InterfaceContext cx;

    ip_wire::IpEndpoint peer() const { return peer_; }
    ip_wire::IpEndpoint local() const { return local_; }
    stack_time::StackInstant now() const { return cx.now; }
    void advance(stack_time::StackDuration by) { cx.now += by; }

    // A segment from the peer to the socket.
    ip_wire::TcpRepr segment(ip_wire::SegmentControl control, std::uint32_t seq, std::optional<std::uint32_t> ack,
                             std::uint16_t window = 65535, std::span<const std::uint8_t> payload = {}) const;
    // Hands `tcp` to the socket (it must match); the immediate reply.
    std::optional<SentSegment> deliver(const ip_wire::TcpRepr& tcp, socket::tcp::TcpSocket::PayloadStaged staged =
                                                                        socket::tcp::TcpSocket::PayloadStaged::No);
    // One `produce_segment`.
    std::optional<SentSegment> poll();
    // `produce_segment` until it sends nothing (at most 1,000 segments).
    std::vector<SentSegment> poll_all();
    // One `produce_burst`: what left, and whether the device refused one.
    struct BurstResult {
        std::vector<SentSegment> segments;
        bool exhausted = false;
    };
    BurstResult burst(std::size_t limit, std::size_t bytes);
    // The device refuses the next emission.
    void refuse_next_emission() { refuse_next_ = true; }

    // Peer SYN, the socket's SYN|ACK, the peer's ACK: ESTABLISHED. The
    // SYN|ACK is returned; `peer_next` and `local_next` then hold the
    // next sequence number of each side.
    SentSegment establish(const PeerSyn& syn = {});
    // Data from the peer at `peer_next` acknowledging `local_next`.
    std::optional<SentSegment> peer_data(std::span<const std::uint8_t> data, std::uint16_t window = 65535);
    // The socket's delivery group (with `join_group`).
    std::optional<socket::tcp::delivery::GroupHandle> group;
    const socket::tcp::delivery::DeliveryGroup& group_state() const;
    // Leaves the check of the latch to the test.
    void expect_delivery_errors() { check_latch_ = false; }

    // A pure ACK from the peer at `peer_next`.
    std::optional<SentSegment> peer_ack(std::uint32_t ack, std::uint16_t window = 65535,
                                        std::vector<ip_wire::TcpSackRange> sack = {});

    std::uint32_t peer_next = 0;
    std::uint32_t local_next = 0;

private:
    std::optional<SentSegment> capture(const ip_wire::IpRepr& ip, const ip_wire::TcpRepr& tcp) const;

    ip_wire::IpEndpoint local_;
    ip_wire::IpEndpoint peer_;
    bool refuse_next_ = false;
    bool check_latch_ = true;
};

// `count` bytes 0, 1, 2, ... (modulo 251) starting at `from`.
Bytes pattern(std::size_t count, std::size_t from = 0);

}  // namespace korvane::tcpip::test
