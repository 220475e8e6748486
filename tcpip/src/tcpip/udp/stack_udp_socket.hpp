// The UDP side of a stack, for the owner's UDP worker: one socket serves
// every UDP flow of its stack. The receive side turns the raw UDP packets
// the port sorted into the UDP inbound queue into datagrams with both
// endpoints; the send side builds the IP/UDP packet of a datagram the
// owner sends back and puts it on the stack's outbound queue. The two sides
// are separate objects, so two tasks can use them. The stack never
// fragments: IPv4 fragments are dropped on receipt, and a datagram whose
// packet would exceed the MTU is not sent.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvane::tcpip::udp {

using Packet = std::vector<std::uint8_t>;
using stack_error::StackIoError;

inline constexpr std::string_view kUdpTarget = "netstack_tarnip::udp";
inline constexpr std::string_view kFamilyMismatch = "src or destination type unmatch";
inline constexpr std::string_view kSendClosed = "send error: channel closed";
inline constexpr std::string_view kNoPlaceReserved = "UDP send without a reserved place";
inline constexpr std::string_view kPacketTooLong = "UDP datagram does not fit one IP packet";

// On receipt, `source` is the client's endpoint and `destination` the one
// it sent to.
struct UdpDatagram {
    std::vector<std::uint8_t> payload;
    ip_wire::IpEndpoint source;
    ip_wire::IpEndpoint destination;
};

// The datagram of one raw packet from the UDP inbound queue; none (and a
// log event) when the packet is malformed or an IPv4 fragment. The UDP
// checksum is not verified and bytes after the length field are ignored.
std::optional<UdpDatagram> decode_stack_datagram(std::span<const std::uint8_t> packet);

class StackUdpReceiver {
public:
    explicit StackUdpReceiver(platform::runtime::mpsc::Receiver<Packet> inbound) : inbound_(std::move(inbound)) {}

    // The next datagram; none once the port is gone and the queue is empty.
    // Skipped packets do not end it.
    platform::runtime::Task<std::optional<UdpDatagram>> receive_stack_datagram();
    // The same without waiting: empty while nothing waits.
    std::expected<UdpDatagram, platform::runtime::TryRecvError> try_receive_stack_datagram();

private:
    platform::runtime::mpsc::Receiver<Packet> inbound_;
};

class StackUdpSender {
public:
    StackUdpSender(platform::runtime::mpsc::Sender<Packet> outbound, std::size_t mtu)
        : outbound_(std::move(outbound)), mtu_(mtu) {}

    // Holds one place in the outbound queue for the next send, waiting
    // while the queue is full; "send error: channel closed" once nobody
    // reads the stack's output.
    platform::runtime::Task<std::expected<void, StackIoError>> ready();
    // The same without waiting: false while the queue is full.
    std::expected<bool, StackIoError> try_ready();

    // Builds the packet (TTL or hop limit 255, UDP checksum) and queues it
    // on the place `ready` holds (without one, it tries for a place once).
    // An empty payload is accepted and sends nothing; so is a datagram
    // whose packet would exceed the MTU, with a debug event giving both
    // sizes.
    std::expected<void, StackIoError> send_udp_datagram_to_stack(std::span<const std::uint8_t> payload,
                                                                 const ip_wire::IpEndpoint& source,
                                                                 const ip_wire::IpEndpoint& destination);

private:
    platform::runtime::mpsc::Sender<Packet> outbound_;
    std::size_t mtu_;
    std::optional<platform::runtime::mpsc::Permit<Packet>> place_;
};

struct StackUdpSocket {
    StackUdpReceiver receiver;
    StackUdpSender sender;
};

}  // namespace korvane::tcpip::udp
