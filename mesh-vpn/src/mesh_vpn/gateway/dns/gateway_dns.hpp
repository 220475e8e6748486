// DNS answers at the gateway's virtual DNS endpoint (10.77.0.1 and
// fd77:a4c1:5e29::1, port 53). One task per query, `resolve_gateway_dns_query`:
// a name under "local" is looked up with the host's own resolver (on the
// blocking pool, given up after 2 seconds); an AAAA query while the host
// has no IPv6 egress is answered with no records; everything else goes to
// all of the gateway's DNS servers at once (`exchange_gateway_dns_upstream`,
// 5 seconds each). A positive answer wins at once, then the first negative
// one, then the first other one (a server failure or a truncated answer).
// The forwarded query advertises at most MTU - 48 bytes of EDNS payload,
// and an answer that still does not fit is turned into its header and
// question with the truncation bit set, so the client asks again over TCP.
// The answer goes back through the UDP side's response channel once the
// client's admission has been asked again; a query without an answer is
// not answered at all.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/gateway/udp_flows.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

namespace korvane::mesh_vpn::gateway::dns {

inline constexpr std::string_view kLogTarget = "mesh_vpn::userspace_gateway";
inline constexpr std::string_view kLocalResolutionFailedEvent = "mDNS resolution failed; using configured DNS";
inline constexpr std::string_view kLocalResolutionTimedOutText = "local name lookup timed out";
inline constexpr std::chrono::seconds kLocalResolutionLimit{2};
// Headers of the answer's packet toward the client.
inline constexpr std::uint16_t kDnsPacketHeadroom = 48;
// The least EDNS payload size a forwarded query advertises.
inline constexpr std::uint16_t kSmallestEdnsPayload = 512;

// What one query task owns.
struct GatewayDnsQuery {
    tcpip::udp::UdpDatagram datagram;
    platform::runtime::SemaphorePermit permit;
    std::vector<platform::records::IpAddress> servers;
    bool ipv6_egress = false;
    std::uint16_t mtu = 1500;
    platform::runtime::mpsc::Sender<UdpResponse> responses;
    tcp::GatewayAdmissionPtr admission;
    platform::runtime::CancellationToken cancel;
    std::shared_ptr<platform::runtime::Clock> clock;
};

platform::runtime::Task<void> resolve_gateway_dns_query(GatewayDnsQuery query);

// The answer of the servers (all asked at once on port 53) by the order
// above, or none: no server, none answering in 5 seconds, cancellation, or
// a query that does not parse.
platform::runtime::Task<std::optional<std::vector<std::uint8_t>>> exchange_gateway_dns_upstream(
    std::vector<platform::records::IpAddress> servers, std::vector<std::uint8_t> query, std::uint16_t mtu,
    platform::runtime::CancellationToken cancel, std::shared_ptr<platform::runtime::Clock> clock);

// The host resolver's addresses for `name` (getaddrinfo, any family), each
// once, IPv4 before IPv6 and ascending within a family; or the resolver's
// error text. Blocks: callers run it on the blocking pool.
std::expected<std::vector<asio::ip::address>, std::string> resolve_local_name_blocking(const std::string& name);

// The header and question of `query` answered with the truncation bit set
// and no records (response and recursion available set, recursion desired
// kept, code 0); none for a message that is not a query of one question.
std::optional<std::vector<std::uint8_t>> truncated_dns_answer(std::span<const std::uint8_t> query);

}  // namespace korvane::mesh_vpn::gateway::dns
