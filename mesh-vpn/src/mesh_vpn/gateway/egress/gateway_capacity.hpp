// The user-space gateway's own sizing pieces used at its start: the
// settings of its stack, the step by which it widens its TCP connection
// capacity, and the error a cancelled gateway ends with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "tcpip/stack/stack_settings.hpp"

namespace korvane::mesh_vpn::gateway::egress {

inline constexpr std::string_view kGatewayCancelledText = "userspace gateway cancelled";

// The stack's defaults with UDP and TCP on and ICMP off, 512 places in the
// outbound and UDP queues, min(limit, 512) in the TCP queue, `limit` TCP
// sockets (the measured connection limit), stream buffers of 32,768 bytes
// each way, the given MTU, and socket buffers of 393,216 (receive) and
// 819,200 (send) bytes.
tcpip::stack::StackSettings gateway_stack_settings(std::size_t mtu, std::uint64_t limit);

// The next TCP connection capacity: half again from 130 on, else 64 more;
// never past `limit` (nor the largest 64-bit value).
std::uint64_t next_tcp_capacity(std::uint64_t current, std::uint64_t limit);

// The service-state error "userspace gateway cancelled".
errors::ServiceError gateway_cancelled_error();

}  // namespace korvane::mesh_vpn::gateway::egress
