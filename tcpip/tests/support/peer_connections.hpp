// One client's TCP connections to a stack interface on an in-memory device,
// all in one delivery group, for the tests of per-peer delivery accounting.
// The test plays the client: it pushes segments, polls the interface and
// reads what the stack sent; `pass` plays the socket driver's per-pass work
// for the peer (demand, the group model, removal of closed sockets). The
// stack's sockets are set up as the stack sets up its own (Nagle off,
// keep-alive 28 s, idle timeout 7,200 s, 16 quick ACKs) and listen for one
// client endpoint each. Beside the group's own counters it keeps what the
// wire showed: the first-transmission bytes each connection sent.
#pragma once

#include "tcpip/iface/interface.hpp"
#include "tcpip/iface/socket_set.hpp"
#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/ip_wire/tcp.hpp"
#include "tcpip/socket/tcp/delivery/delivery_group.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include "support/memory_device.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::tcpip::test {

// A segment the stack sent; the payload is not kept.
struct StackSegment {
    std::uint16_t client_port = 0;
    ip_wire::TcpRepr tcp;
    std::size_t payload_len = 0;
    // Sequence space taken: payload plus SYN or FIN.
    std::uint32_t len() const;
};

class PeerConnections {
public:
    static inline const ip_wire::Ipv4Address kClient{198, 18, 0, 2};
    static inline const ip_wire::Ipv4Address kServer{203, 0, 113, 10};
    static constexpr std::uint16_t kServerPort = 443;
    // The client's window scale; its window field is in these units.
    static constexpr std::uint8_t kClientWindowShift = 7;

    struct Connection {
        iface::SocketHandle handle;
        std::uint16_t port = 0;
        // The client's next sequence number.
        std::uint32_t client_next = 0;
        // The stack's initial sequence number and the highest sequence it
        // has sent (SYN and FIN included).
        std::uint32_t iss = 0;
        std::uint32_t highest = 0;
        // The end of the highest payload seen.
        std::uint32_t data_high = 0;
    };

    // `send_buffer`: each socket's send buffer; the group's cap is
    // `send_buffer * max_sockets`.
    PeerConnections(std::uint64_t seed, std::size_t send_buffer, std::size_t max_sockets, std::uint16_t mss = 1460);

    iface::Interface iface;
    iface::SocketSet sockets;
    MemoryDevice device;
    socket::tcp::delivery::GroupHandle group;
    std::vector<Connection> connections;
    stack_time::StackInstant now = stack_time::instant_at(1'000'000);

    std::uint64_t cap() const { return cap_; }
    socket::tcp::InterfaceContext& cx() { return iface.context(); }
    const socket::tcp::delivery::DeliveryGroup& group_state();
    socket::tcp::TcpSocket& socket(const Connection& connection) { return sockets.get_mut(connection.handle); }

    // A socket for `port` joins the group and listens, and the handshake
    // runs at once (window scale, SACK-permitted, the MSS given).
    Connection& open(std::uint16_t port);
    // A segment from the client on `connection` (ports filled in).
    ip_wire::TcpRepr segment(const Connection& connection, ip_wire::SegmentControl control, std::uint32_t seq,
                             std::optional<std::uint32_t> ack, std::uint16_t window = 65535) const;
    // The packet of a client segment.
    std::vector<std::uint8_t> packet(const ip_wire::TcpRepr& tcp) const;
    void push(const ip_wire::TcpRepr& tcp) { device.push(packet(tcp)); }
    // Polls the interface at `now` until nothing moves and gives what the
    // stack sent.
    std::vector<StackSegment> poll();
    // The socket driver's work for the peer: each socket's demand, the
    // group model with the peer's retained bytes, cap, RTO and MSS; then
    // sockets in CLOSED leave the group and the set. Expects every call to
    // succeed.
    socket::tcp::delivery::GroupSnapshot pass(bool stream_pending);

    // First-transmission bytes the stack sent, as the wire showed them,
    // over every connection so far.
    std::uint64_t fresh_bytes_sent() const { return fresh_sent_; }
    // Sum over the group's sockets of their outstanding bytes and bytes to
    // release.
    std::uint64_t sockets_outstanding();

private:
    void observe(StackSegment& segment);

    std::size_t send_buffer_;
    std::uint64_t cap_;
    std::uint16_t mss_;
    std::uint64_t fresh_sent_ = 0;
};

}  // namespace korvane::tcpip::test
