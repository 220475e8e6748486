/*
 * Moves inbound packets from the owner into the queue of their protocol by way of a single slot.
 * The owner awaits ready, hands over one packet with port_start_send, then calls port_flush or
 * flush to push it on. Because ready flushes too, a loop of ready and send keeps packets moving,
 * but the last one still needs a flush. Starting a send while the slot is full would replace the
 * packet waiting there.
 */
#include "tcpip/stack/stack_port.hpp"

#include "tcpip/ip_wire/raw_packet.hpp"

#include "platform/logging/logger.hpp"

#include <fmt/format.h>

namespace korvane::tcpip::stack {

namespace logging = platform::logging;
namespace runtime = platform::runtime;
using ip_wire::IpProtocol;

namespace {

StackIoError closed() {
    return StackIoError::broken_pipe(std::string(kChannelClosed));
}

}  // namespace

runtime::Task<std::expected<void, StackIoError>> StackPort::ready() {
    if (!slot_) {
        co_return std::expected<void, StackIoError>{};
    }
    co_return co_await flush();
}

std::expected<void, StackIoError> StackPort::port_start_send(Packet packet) {
    if (packet.empty()) {
        return {};
    }
    const auto ip = ip_wire::check_raw_ip_packet(packet);
    if (!ip) {
        return std::unexpected(StackIoError::invalid_input(fmt::format("invalid IP packet: {}", ip.error())));
    }
    // The first filter to refuse ends the walk, and an empty chain admits any packet that passed
    // the header check.
    for (const IpFilter& filter : filters_) {
        if (!filter(ip->src_addr, ip->dst_addr)) {
            // Asking for the level first spares the formatting cost for each dropped packet when
            // tracing is off.
            if (logging::enabled(kStackTarget, logging::Level::trace)) {
                const std::string text =
                    fmt::format("IP packet {} -> {} (allowed? {}) throwing away", ip->src_addr, ip->dst_addr, false);
                logging::dispatch(logging::Event{kStackTarget, logging::Level::trace, text, {}});
            }
            return {};
        }
    }
    switch (ip->protocol) {
        case IpProtocol::Icmp:
        case IpProtocol::Tcp:
        case IpProtocol::Udp:
        // The protocol is stored beside the packet so that flushing can pick the queue without
        // parsing the header again.
        case IpProtocol::Icmpv6: slot_.emplace(Slot{std::move(packet), ip->protocol}); return {};
        default:
            if (logging::enabled(kStackTarget, logging::Level::debug)) {
                const std::string text = fmt::format("tun IP packet ignored (protocol: {})", ip->protocol);
                logging::dispatch(logging::Event{kStackTarget, logging::Level::debug, text, {}});
            }
            return {};
    }
}

Packet StackPort::packet_buffer(std::size_t length) {
    return pool_ ? pool_->take(length) : Packet(length);
}

void StackPort::recycle(Packet packet) {
    if (pool_) {
        pool_->give(std::move(packet));
    }
}

runtime::mpsc::Sender<Packet>* StackPort::sender_for(IpProtocol protocol) {
    // Whatever is neither TCP nor UDP falls to the ICMP sender. That is sound because
    // port_start_send puts only four protocols in the slot, and the remaining two are ICMP and
    // ICMPv6.
    auto& chosen = protocol == IpProtocol::Tcp   ? senders_.tcp
                   : protocol == IpProtocol::Udp ? senders_.udp
                                                 : senders_.icmp;
    return chosen ? &*chosen : nullptr;
}

std::expected<void, StackIoError> StackPort::send_slot(runtime::mpsc::Permit<Packet> place) {
    // The slot is emptied before the send, so the port can take another packet even if the queue
    // turns out to be closed.
    Packet packet = std::move(slot_->packet);
    slot_.reset();
    if (!std::move(place).send(std::move(packet))) {
        return std::unexpected(closed());
    }
    return {};
}

std::expected<FlushOutcome, StackIoError> StackPort::port_flush() {
    if (!slot_) {
        return FlushOutcome::Done;
    }
    runtime::mpsc::Sender<Packet>* sender = sender_for(slot_->protocol);
    // The protocol is switched off. Dropping the packet counts as done, since keeping it would
    // block the slot for good.
    if (sender == nullptr) {
        slot_.reset();
        return FlushOutcome::Done;
    }
    // A place is reserved before the packet is touched, so a full queue leaves the slot as it was
    // and the flush can be tried again.
    auto place = sender->try_reserve();
    if (!place) {
        if (place.error().kind == runtime::TrySendKind::full) {
            return FlushOutcome::Pending;
        }
        slot_.reset();
        return std::unexpected(closed());
    }
    if (auto sent = send_slot(std::move(*place)); !sent) {
        return std::unexpected(sent.error());
    }
    return FlushOutcome::Done;
}

runtime::Task<std::expected<void, StackIoError>> StackPort::flush() {
    auto flushed = port_flush();
    if (!flushed) {
        co_return std::unexpected(flushed.error());
    }
    if (*flushed == FlushOutcome::Done) {
        co_return std::expected<void, StackIoError>{};
    }
    // Pending: the packet goes on the first place that frees up.
    auto place = co_await sender_for(slot_->protocol)->reserve();
    if (!place) {
        slot_.reset();
        co_return std::unexpected(closed());
    }
    co_return send_slot(std::move(*place));
}

}  // namespace korvane::tcpip::stack
