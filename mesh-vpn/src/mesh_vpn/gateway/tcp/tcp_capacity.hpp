// The user-space gateway's TCP connection capacity: the one task per
// gateway that takes the connections its stack accepted and spawns a
// detached TCP egress flow for each, bounding the flows that run at once by
// a semaphore of permits. The permits start at min(ceiling, 256) and grow
// by `next_tcp_capacity` whenever all are in use, up to the ceiling the
// gateway derives from the host's memory; at the ceiling the task takes no
// further connection until a flow ends, so accepted connections wait in the
// stack's accept queue and, once that is full, the stack refuses new SYNs
// ("backpressure"). Cancellation and the listener's end end the task
// quietly; the flows it spawned run on, each with its permit and a child of
// the gateway's token.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "mesh_vpn/gateway/tcp/tcp_egress_flow.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

namespace korvane::mesh_vpn::gateway::tcp {

inline constexpr std::string_view kCapacityReadyEvent = "userspace gateway TCP capacity ready";
inline constexpr std::string_view kCapacityIncreasedEvent = "userspace gateway TCP capacity increased";
inline constexpr std::string_view kCapacityReachedEvent = "TCP connection capacity reached; applying backpressure";
inline constexpr std::uint64_t kInitialTcpCapacity = 256;

// Whether a flow to `destination` goes to the internet rather than the
// home network: the virtual DNS endpoint on port 53 does; otherwise every
// IPv4 address but 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16,
// 169.254.0.0/16, 224.0.0.0/4 and 255.255.255.255, and every IPv6 address
// but ::1, fc00::/7, fe80::/10 and ff00::/8. An IPv4-mapped IPv6 address
// counts as its IPv4 address.
bool public_destination(const asio::ip::tcp::endpoint& destination);

// A stack endpoint as the host's sockets take it.
asio::ip::tcp::endpoint to_host_endpoint(const tcpip::ip_wire::IpEndpoint& endpoint);

struct TcpCapacitySettings {
    // The largest number of flows at once (at least 1), and the memory
    // figure it was derived from (only reported).
    std::uint64_t ceiling = 1;
    std::uint64_t memory_bytes = 0;
    // The configured DNS servers: the targets of a flow to the virtual DNS
    // endpoint.
    std::vector<platform::records::IpAddress> dns_servers;
};

// Runs until `cancel` fires or `listener` ends. Every flow gets a clone of
// `admission` and `clock` and a child of `cancel`.
platform::runtime::Task<void> manage_tcp_capacity(tcpip::tcp::StackTcpListener listener, TcpCapacitySettings settings,
                                                  GatewayAdmissionPtr admission,
                                                  platform::runtime::CancellationToken cancel,
                                                  std::shared_ptr<platform::runtime::Clock> clock);

}  // namespace korvane::mesh_vpn::gateway::tcp
