// The TCP runner's packet input: it reads the TCP inbound queue the port
// fills (ICMP and ICMPv6 share it), checks every packet, admits or refuses
// each new connection attempt and passes the packets on to the interface
// through the virtual device's ingress queue. A new SYN becomes a socket
// listening for exactly its sender only when all five limits have room
// (accept queue, socket-creation queue, socket limit, the pool lease's cap
// and the pool's elastic reserve); a refused SYN is dropped without reply,
// and the client retransmits. Retransmitted SYNs find their connection in
// the tuple index and create nothing. Every other segment is forwarded;
// the interface answers segments no socket takes.
#pragma once

#include "tcpip/socket/tcp/tcp_socket.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"
#include "tcpip/tcp/socket_driver.hpp"
#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"
#include "tcpip/tcp/tuple_index.hpp"

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace korvane::tcpip::tcp::packet_input {

using Packet = std::vector<std::uint8_t>;
using stack_error::StackIoError;

inline constexpr std::string_view kIngressClosed = "TCP interface ingress closed";

// Buffer sizes of every connection: the socket's and the stream's
// staging buffers.
struct TcpBufferSizes {
    std::size_t socket_receive = 0;
    std::size_t socket_send = 0;
    std::size_t stream_receive = 0;
    std::size_t stream_send = 0;
};

// A socket as admission makes one: Nagle off, keep-alive 28 s, idle
// timeout 7,200 s, 16 quick ACKs.
socket::tcp::TcpSocket make_admitted_socket(std::size_t receive_buffer, std::size_t send_buffer);

struct TcpPacketInputParts {
    platform::runtime::mpsc::Receiver<Packet> inbound;
    // The virtual device's ingress queue and its packets-waiting flag.
    platform::runtime::mpsc::Sender<Packet> ingress;
    std::shared_ptr<std::atomic<bool>> ingress_available;
    // Signalled after every packet queued for the interface.
    platform::runtime::Notify ingress_notifier;
    // Handed to every stream.
    platform::runtime::Notify socket_notifier;
    platform::runtime::mpsc::Sender<TcpSocketCreation> creations;
    platform::runtime::mpsc::Sender<AcceptedTcpStream> accepted;
    platform::runtime::Semaphore socket_limit;
    // The effective socket limit the semaphore was made with.
    std::uint64_t socket_limit_capacity = 0;
    std::optional<socket_pool::TcpPoolLease> lease;
    TcpBufferSizes buffers;
    std::shared_ptr<TcpTupleIndex> tuples;
};

class TcpPacketInput {
public:
    explicit TcpPacketInput(TcpPacketInputParts parts) : parts_(std::move(parts)) {}

    // One packet, without waiting: true once it is handled (forwarded,
    // dropped or refused; the packet is used up), false while the ingress
    // queue is full (the packet is left as it was). An error ends the
    // runner.
    std::expected<bool, StackIoError> try_input(Packet& packet);

    // The loop: every packet of the inbound queue, waiting for packets and
    // for room in the ingress queue; success once the port is gone.
    platform::runtime::Task<std::expected<void, StackIoError>> run();

    // SYNs refused since a SYN was last admitted.
    std::uint64_t refused_syn_count() const { return refused_syns_; }

private:
    struct Checked {
        bool tcp = false;
        bool initial_syn = false;
        TcpTuple tuple{};
    };
    // The checks, each failure logged; none: drop the packet.
    static std::optional<Checked> check(std::span<const std::uint8_t> packet);
    // Admission of a new SYN: true when its connection was made, false when
    // a limit or the socket refused it (the places it held are given back).
    std::expected<bool, StackIoError> admit(const TcpTuple& tuple);
    void forward(Packet packet, platform::runtime::mpsc::Permit<Packet> place);

    TcpPacketInputParts parts_;
    std::uint64_t refused_syns_ = 0;
};

}  // namespace korvane::tcpip::tcp::packet_input
