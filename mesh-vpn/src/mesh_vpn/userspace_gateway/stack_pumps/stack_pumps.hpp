// What moves packets between the VPN service and the gateway's user-space
// stack:
//
// - `run_userspace_stack` drives the stack's TCP side until the gateway's
//   token fires. A runner that ends first is logged (ERROR "userspace
//   TCP/IP stack stopped" with its error) and ends the gateway run, since
//   no client could open a TCP connection any more.
// - `write_gateway_packet` (with the packet loop) puts one client packet
//   into the stack, or, when it is a multicast-DNS query, on the bridge's
//   query queue, through the record's `GatewayPacketTargets`. The packet
//   loop has checked the packet; the stack's port checks its IP header and
//   applies the address filters. A write waits (for the bridge's queue,
//   the ingress lock, the stack's inbound queue) rather than drop, so the
//   stack's queues push back on the loop.
// - `ingest_client_packet` is the same write under a Home client's
//   authorization: it ends with "Home authorization needs to be renewed"
//   the moment the authorization is cancelled, changed away, or its
//   deadline passes without a renewal, and a write given up this way is
//   dropped where it stands (the ingress lock is let go, a packet not yet
//   handed to the stack never enters it).
// - `pump_stack_egress` gives the next packet the stack emits, or the next
//   reply of the bridge, for the device read; the two are polled in a
//   random order. A closed reply queue (the bridge has ended) is dropped and
//   the pump goes on with the stack alone; the stack's end is "userspace
//   stack egress closed".
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/userspace_gateway.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/packet_input/stack_tcp_runner.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

inline constexpr std::string_view kStackStoppedEvent = "userspace TCP/IP stack stopped";
inline constexpr std::string_view kMdnsQueueClosedText = "userspace gateway mDNS queue closed";
inline constexpr std::string_view kStackIngressFailedText = "userspace stack ingress failed: ";
inline constexpr std::string_view kStackEgressClosedText = "userspace stack egress closed";

// Ends when `shutdown` fires (dropping the runner, which stops the TCP
// side) or when the runner ends; then, unless `shutdown` fired first, it
// ends `run_end`'s run with "userspace TCP/IP stack stopped[: {error}]".
platform::runtime::Task<void> run_userspace_stack(tcpip::tcp::packet_input::StackTcpRunner runner,
                                                  platform::runtime::CancellationToken shutdown,
                                                  std::shared_ptr<GatewayRunEnd> run_end = nullptr);

platform::runtime::Task<std::expected<void, ServiceError>> ingest_client_packet(
    UserspaceGateway& gateway, const admission::home_authorization::HomeAuthorization& authorization,
    std::span<const std::uint8_t> packet);

platform::runtime::Task<std::expected<GatewayPacket, ServiceError>> pump_stack_egress(UserspaceGateway& gateway);

}  // namespace korvane::mesh_vpn::userspace_gateway
