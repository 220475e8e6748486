// The one record a stack is built from, with its defaults: address
// filters, queue capacities, the TCP socket limit and buffer sizes, the
// MTU, the optional socket pool lease and which protocols the stack
// carries. Callers start from `default_stack_settings` and change fields
// before building.
#pragma once

#include "tcpip/stack/ip_filter.hpp"
#include "tcpip/tcp/socket_pool/tcp_socket_pool.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace korvane::tcpip::stack {

// Sizes of a TCP connection's stream-side buffers.
struct TcpStreamBuffers {
    std::uint32_t receive = 0;
    std::uint32_t send = 0;
};

struct StackSettings {
    // Applied to every inbound packet, in order.
    IpFilterChain ip_filters{default_address_filter};
    // Packets the stack emits, waiting for the owner; at least 1.
    std::size_t stack_queue_capacity = 1024;
    // Inbound UDP packets; at least 1 when UDP is on.
    std::size_t udp_queue_capacity = 512;
    // Inbound TCP (and ICMP) packets, and the runner's interface ingress,
    // socket-creation and accept queues; at least 1 when TCP is on.
    std::size_t tcp_queue_capacity = 512;
    // Most TCP sockets alive at once; below 2^61.
    std::uint64_t tcp_socket_limit = 512;
    // Every TCP socket takes a permit of this lease.
    std::optional<tcp::socket_pool::TcpPoolLease> tcp_pool_lease;
    // Absent: the socket buffer sizes below.
    std::optional<TcpStreamBuffers> tcp_stream_buffers;
    // Of the stack's virtual device, headers included.
    std::size_t mtu = 1504;
    // Each TCP socket's buffers (20 x 16,383 bytes); the receive buffer at
    // most 1 GiB.
    std::uint32_t tcp_socket_rx_buffer = 327'660;
    std::uint32_t tcp_socket_tx_buffer = 327'660;
    bool udp_enabled = false;
    bool tcp_enabled = false;
    // ICMP and ICMPv6 go to the TCP side's interface, which answers echo
    // requests; needs TCP.
    bool icmp_enabled = false;
};

StackSettings default_stack_settings();
// Stores `lease` (releasing one stored before) and sets the socket limit
// to the lease's pool's per-lease cap.
StackSettings attach_tcp_pool_lease(StackSettings settings, tcp::socket_pool::TcpPoolLease lease);
// Installs `filters` in place of the chain stored before.
StackSettings replace_stack_filter(StackSettings settings, IpFilterChain filters);

}  // namespace korvane::tcpip::stack
