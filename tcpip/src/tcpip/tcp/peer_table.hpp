// The socket driver's per-peer budgets: one slot per remote address (one
// client) with its delivery group, the charge its sockets' send buffers
// hold, its socket count and the group's last model snapshot, whose
// `target_bytes` is the budget. Slots carry a generation checked on every
// use; a vacant slot keeps its generation, bumped on removal.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/socket/tcp/delivery/delivery_group.hpp"
#include "tcpip/socket/tcp/delivery/delivery_slab.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::tcpip::tcp {

using stack_error::StackIoError;

struct TcpPeerSlot {
    bool vacant = true;
    std::uint64_t generation = 0;
    ip_wire::IpAddress address;
    socket::tcp::delivery::GroupHandle group;
    // The group after the last model update; none before the first.
    std::optional<socket::tcp::delivery::GroupSnapshot> snapshot;
    // `target_bytes` of the snapshot (0 before the first).
    std::uint64_t budget = 0;
    // Bytes the peer's sockets hold in their send buffers.
    std::uint64_t retained = 0;
    std::uint64_t sockets = 0;
    // Per pass.
    bool touched = false;
    std::optional<stack_time::StackInstant> earliest_deadline;
    stack_time::StackDuration largest_rto{0};
    std::uint64_t largest_mss = 0;
};

// (slot index, generation).
using PeerRef = std::pair<std::uint32_t, std::uint64_t>;

class TcpPeerTable {
public:
    explicit TcpPeerTable(std::size_t max_peers) : max_peers_(max_peers) {}

    // The live slot a reference names; none when vacant or of another
    // generation.
    TcpPeerSlot* find(PeerRef ref);
    const TcpPeerSlot* find(PeerRef ref) const;
    std::optional<PeerRef> lookup(const ip_wire::IpAddress& address) const;
    std::size_t len() const { return by_address_.size(); }
    std::size_t max_peers() const { return max_peers_; }

private:
    friend std::expected<PeerRef, StackIoError> allocate_tcp_peer_slot(TcpPeerTable&,
                                                                       socket::tcp::delivery::DeliverySlab&,
                                                                       const ip_wire::IpAddress&, std::uint64_t,
                                                                       stack_time::StackInstant);
    friend std::expected<void, StackIoError> remove_tcp_peer_slot(TcpPeerTable&, std::uint32_t, std::uint64_t);

    std::vector<TcpPeerSlot> slots_;
    std::vector<std::uint32_t> free_;
    std::map<ip_wire::IpAddress, PeerRef> by_address_;
    std::size_t max_peers_;
};

// "TCP delivery accounting failed: {error}".
StackIoError delivery_failure(socket::tcp::delivery::TcpDeliveryError error);

// The slot of `address`, made with a new delivery group of `cap` when the
// peer has none.
std::expected<PeerRef, StackIoError> allocate_tcp_peer_slot(TcpPeerTable& table,
                                                            socket::tcp::delivery::DeliverySlab& slab,
                                                            const ip_wire::IpAddress& address, std::uint64_t cap,
                                                            stack_time::StackInstant now);
// Frees a slot whose sockets are gone, logging "TCP delivery group stopped"
// when it holds a snapshot. The caller removes the delivery group.
std::expected<void, StackIoError> remove_tcp_peer_slot(TcpPeerTable& table, std::uint32_t index,
                                                       std::uint64_t generation);

}  // namespace korvane::tcpip::tcp
