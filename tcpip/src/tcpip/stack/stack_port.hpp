// The door of a stack that its owner sees: raw IP packets from the tunnel
// side go in, the packets the stack emits come out. A packet that enters
// passes the header check and the address filters and waits in the port's
// one slot until the queue of its protocol (TCP, UDP, or ICMP, which
// shares the TCP queue) takes it; packets of a protocol that is switched
// off are dropped there. The port never copies a packet and never drops
// one for lack of room: a full queue keeps the packet in the slot and the
// flush pending. The inbound door (`ready`, send, flush) and the outbound
// door (next) each serve one task at a time; the two may run at once. An
// owner that gives the packets it read back (`recycle`) and takes the
// buffers it receives into from the port (`packet_buffer`) lets packet
// storage circulate through the stack instead of allocating it anew.
#pragma once

#include "tcpip/device/packet_pool.hpp"
#include "tcpip/ip_wire/ip_protocol.hpp"
#include "tcpip/stack/ip_filter.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::tcpip::stack {

using Packet = std::vector<std::uint8_t>;
using stack_error::StackIoError;

inline constexpr std::string_view kStackTarget = "netstack_tarnip::stack";
inline constexpr std::string_view kChannelClosed = "channel is closed";

enum class FlushOutcome : std::uint8_t { Done, Pending };

// The inbound senders of a port: each absent when its protocol is off.
struct PortSenders {
    std::optional<platform::runtime::mpsc::Sender<Packet>> udp;
    std::optional<platform::runtime::mpsc::Sender<Packet>> tcp;
    std::optional<platform::runtime::mpsc::Sender<Packet>> icmp;
};

class StackPort {
public:
    StackPort(PortSenders senders, IpFilterChain filters, platform::runtime::mpsc::Receiver<Packet> outbound,
              std::shared_ptr<device::PacketPool> pool = nullptr)
        : senders_(std::move(senders)),
          filters_(std::move(filters)),
          outbound_(std::move(outbound)),
          pool_(std::move(pool)) {}

    // Ready for `port_start_send`: at once when the slot is empty, else once
    // the slot's packet has gone into its queue (as `flush`).
    platform::runtime::Task<std::expected<void, StackIoError>> ready();
    // Takes one packet; the caller waited for `ready`. Accepted (also when
    // the packet is dropped by a filter or is of a protocol the stack does
    // not carry), or "invalid IP packet: {error}" with the packet dropped.
    std::expected<void, StackIoError> port_start_send(Packet packet);
    // Pushes the slot's packet into its queue without waiting: done,
    // pending while the queue is full (the packet stays), or "channel is
    // closed" (the packet is dropped).
    std::expected<FlushOutcome, StackIoError> port_flush();
    // The same, waiting for room.
    platform::runtime::Task<std::expected<void, StackIoError>> flush();

    // The next packet the stack emits without waiting: empty while none is
    // queued, closed once every producer has gone.
    std::expected<Packet, platform::runtime::TryRecvError> port_poll_next() { return outbound_.try_receive(); }
    // The same, waiting; none at the end.
    platform::runtime::Task<std::optional<Packet>> next() { return outbound_.receive(); }
    // The same wait as a source of `first_of`: fires once a packet is queued
    // or none can come, and takes nothing (`port_poll_next` takes it).
    platform::runtime::mpsc::Receiver<Packet>::ReadySource ready_source() const { return outbound_.ready_source(); }

    bool slot_empty() const { return !slot_.has_value(); }

    // A buffer of `length` bytes to receive a packet into (from the stack's
    // pool when it has one); what it holds is unspecified.
    Packet packet_buffer(std::size_t length);
    // A packet this port handed out and its owner is done with.
    void recycle(Packet packet);

private:
    struct Slot {
        Packet packet;
        ip_wire::IpProtocol protocol;
    };
    platform::runtime::mpsc::Sender<Packet>* sender_for(ip_wire::IpProtocol protocol);
    // Sends the slot's packet on `place` and empties the slot.
    std::expected<void, StackIoError> send_slot(platform::runtime::mpsc::Permit<Packet> place);

    PortSenders senders_;
    IpFilterChain filters_;
    platform::runtime::mpsc::Receiver<Packet> outbound_;
    std::shared_ptr<device::PacketPool> pool_;
    std::optional<Slot> slot_;
};

}  // namespace korvane::tcpip::stack
