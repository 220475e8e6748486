// One client TCP connection of the user-space gateway carried to its real
// destination: the connection the gateway's stack accepted is joined to a
// host TCP connection, and bytes are copied both ways until both sides have
// finished, either fails, the gateway stops or the client loses its
// admission (asked again every second).
//
// A flow asks admission first; a refusal, or a destination the host never
// connects to for a client (loopback, link-local, unspecified; IPv4-mapped
// IPv6 addresses by their IPv4 address), releases the client's connection
// at once and logs nothing. All targets are tried at once
// (`connect_first_tcp_egress`) under a 15-second limit; a failure or the
// limit ends the flow with a DEBUG event. In the copy, a direction whose
// reader reaches the end shuts down the other side's write half and counts
// as done only once that shutdown has completed; the stack's shutdown ends
// with the FIN exchange, waited for at most 10 seconds, so a release that
// follows never resets a connection whose last bytes are still in flight.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "mesh_vpn/gateway/tcp/tcp_copy.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

namespace korvane::mesh_vpn::gateway::tcp {

inline constexpr std::string_view kLogTarget = "mesh_vpn::userspace_gateway";
inline constexpr std::string_view kEgressFailedEvent = "TCP egress failed";
inline constexpr std::string_view kEgressTimedOutEvent = "TCP egress timed out";
inline constexpr std::string_view kForwardingEndedEvent = "TCP forwarding ended";

inline constexpr std::chrono::seconds kTcpEgressConnectLimit{15};
inline constexpr std::chrono::seconds kTcpReauthorizationPeriod{1};

// What the gateway's admission answers for a flow: the handle of the
// admitted client that owns `client` (kept for as long as the flow relies
// on the admission), or null when no admitted client owns it, it has gone
// idle, or it may not reach such a destination (`public_destination`: the
// internet rather than the home network).
class GatewayAdmission {
public:
    virtual ~GatewayAdmission() = default;
    virtual std::shared_ptr<const void> admit_flow(const asio::ip::address& client, bool public_destination) = 0;
};
using GatewayAdmissionPtr = std::shared_ptr<GatewayAdmission>;

// Destinations a client's flow is never connected to, whatever its
// admission allows: loopback, link-local (169.254.0.0/16, fe80::/10) and
// unspecified addresses, an IPv4-mapped IPv6 address judged by its IPv4
// address.
bool refused_egress_destination(const asio::ip::address& destination);

// Everything one flow owns; moved into `run_tcp_egress_flow`.
struct TcpEgressFlow {
    tcpip::tcp::StackTcpStream stream;
    asio::ip::tcp::endpoint source;
    asio::ip::tcp::endpoint destination;
    // Where the host connects: the destination, or the DNS servers for the
    // virtual DNS endpoint; may be empty.
    std::vector<asio::ip::tcp::endpoint> targets;
    platform::runtime::SemaphorePermit permit;
    GatewayAdmissionPtr admission;
    platform::runtime::CancellationToken cancel;
    bool public_destination = false;
    std::shared_ptr<platform::runtime::Clock> clock;
};

// Runs one flow to its end; reports only through the three DEBUG events.
platform::runtime::Task<void> run_tcp_egress_flow(TcpEgressFlow flow);

}  // namespace korvane::mesh_vpn::gateway::tcp
