#include "tcpip/tcp/peer_table.hpp"

#include "tcpip/socket/tcp/delivery/group_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

namespace korvane::tcpip::tcp {
namespace {

using socket::tcp::delivery::TcpDeliveryError;

StackIoError fail(std::string_view text) {
    return StackIoError::other(std::string(text));
}

}  // namespace

StackIoError delivery_failure(TcpDeliveryError error) {
    return StackIoError::other(fmt::format("TCP delivery accounting failed: {}", error));
}

TcpPeerSlot* TcpPeerTable::find(PeerRef ref) {
    if (ref.first >= slots_.size()) {
        return nullptr;
    }
    TcpPeerSlot& slot = slots_[ref.first];
    return slot.vacant || slot.generation != ref.second ? nullptr : &slot;
}

const TcpPeerSlot* TcpPeerTable::find(PeerRef ref) const {
    return const_cast<TcpPeerTable*>(this)->find(ref);
}

std::optional<PeerRef> TcpPeerTable::lookup(const ip_wire::IpAddress& address) const {
    const auto it = by_address_.find(address);
    return it == by_address_.end() ? std::nullopt : std::optional(it->second);
}

std::expected<PeerRef, StackIoError> allocate_tcp_peer_slot(TcpPeerTable& table,
                                                            socket::tcp::delivery::DeliverySlab& slab,
                                                            const ip_wire::IpAddress& address, std::uint64_t cap,
                                                            stack_time::StackInstant now) {
    if (const auto known = table.lookup(address)) {
        return *known;
    }
    const bool full = table.free_.empty() && table.slots_.size() >= table.max_peers_;
    if (full) {
        return std::unexpected(delivery_failure(TcpDeliveryError::Capacity));
    }
    try {
        if (table.free_.empty() && table.slots_.size() == table.slots_.capacity()) {
            const std::size_t grown = std::min(table.max_peers_, std::max<std::size_t>(4, table.slots_.capacity() * 2));
            table.slots_.reserve(grown);
            table.free_.reserve(grown);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(delivery_failure(TcpDeliveryError::Capacity));
    } catch (const std::length_error&) {
        return std::unexpected(delivery_failure(TcpDeliveryError::Capacity));
    }
    auto group = slab.create_group(cap, now);
    if (!group) {
        return std::unexpected(delivery_failure(group.error()));
    }
    std::uint32_t index = 0;
    if (!table.free_.empty()) {
        index = table.free_.back();
        table.free_.pop_back();
        if (index >= table.slots_.size()) {
            return std::unexpected(fail("TCP peer allocation lost slot"));
        }
    } else {
        index = static_cast<std::uint32_t>(table.slots_.size());
        table.slots_.push_back(TcpPeerSlot{});
    }
    TcpPeerSlot& slot = table.slots_[index];
    if (!slot.vacant) {
        return std::unexpected(fail("TCP peer allocation reused live slot"));
    }
    const std::uint64_t generation = slot.generation;
    slot = TcpPeerSlot{};
    slot.vacant = false;
    slot.generation = generation;
    slot.address = address;
    slot.group = *group;
    table.by_address_.emplace(address, PeerRef{index, generation});
    return PeerRef{index, generation};
}

std::expected<void, StackIoError> remove_tcp_peer_slot(TcpPeerTable& table, std::uint32_t index,
                                                       std::uint64_t generation) {
    if (index >= table.slots_.size() || table.slots_[index].generation != generation) {
        return std::unexpected(fail("TCP peer removal lost slot generation"));
    }
    TcpPeerSlot& slot = table.slots_[index];
    if (slot.vacant) {
        return std::unexpected(fail("TCP peer removal lost budget"));
    }
    if (slot.sockets != 0 || slot.retained != 0) {
        return std::unexpected(fail("TCP peer removal retained resources"));
    }
    if (generation == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(fail("TCP peer slot generation exhausted"));
    }
    const auto bound = table.by_address_.find(slot.address);
    if (bound == table.by_address_.end() || bound->second != PeerRef{index, generation}) {
        return std::unexpected(fail("TCP peer removal lost address binding"));
    }
    table.by_address_.erase(bound);
    if (slot.snapshot) {
        socket::tcp::delivery::log_group_stopped(*slot.snapshot);
    }
    slot.vacant = true;
    slot.snapshot.reset();
    slot.generation = generation + 1;
    table.free_.push_back(index);
    return {};
}

}  // namespace korvane::tcpip::tcp
