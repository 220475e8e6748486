// The Home UDP worker of one Home forwarder: every UDP datagram the client
// sends through the forwarder's stack is dropped, answered as a virtual DNS
// query, or handed to a UDP session (`run_home_udp_session`) keyed by its
// source and destination.
//
// Rules, first match wins: a source other than the client's tunnel address
// of its family is dropped silently; the gateway tunnel addresses
// 10.77.0.1 and fd77:a4c1:5e29::1 on a port other than 53 are dropped with
// DEBUG "Home host access at the gateway tunnel address needs native host
// forwarding"; port 53 of either is the virtual DNS endpoint: the lease must
// list the address (WARN "Home policy rejected virtual DNS"), the query
// must be at most 4,096 bytes (WARN "Home DNS query exceeds the UDP DNS
// limit") and a DNS query reservation must be free (32 per device, WARN
// "Home DNS query capacity reached"); the query is then answered by its own
// task (`answer_home_dns_query`). Any other destination goes to its
// session's queue of 64 without waiting (DEBUG "Home UDP session queue
// full" when it has no room or its session has ended), or opens a session
// on a UDP flow reservation (WARN "Home UDP flow refused") and a host
// socket connected to the destination (a socket that fails to open drops
// the datagram silently).
//
// The worker stops when the forwarder's token or the authorization's token
// fires or the stack's UDP side ends: it closes every session's queue,
// cancels the forwarder's token (so the forwarder's other workers stop
// too) and returns once every task has ended.
//
// One virtual DNS query runs under the Home authorization: a query that
// fails the strict checks is never forwarded and gets a server-failure
// answer built here; a valid one is observed (except with the current
// network's DNS), resolved (a ".local" A or AAAA question by Home multicast
// DNS, anything else by strict Home DNS at the policy's first resolver; the
// current network's DNS cannot be reached this way), its outcome recorded,
// and answered with the resolver's answer when it holds against the query,
// else with the server-failure answer, from the address the client asked.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/mdns/home_exchange/home_mdns_exchange.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp/home_tcp_forwarding.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_session.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/udp/stack_udp_socket.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp {

inline constexpr std::string_view kLogTarget = "mesh_vpn::userspace_gateway::home_forwarder::udp";
inline constexpr std::string_view kGatewayAddressEvent =
    "Home host access at the gateway tunnel address needs native host forwarding";
inline constexpr std::string_view kVirtualDnsRejectedEvent = "Home policy rejected virtual DNS";
inline constexpr std::string_view kQueryTooLargeEvent = "Home DNS query exceeds the UDP DNS limit";
inline constexpr std::string_view kQueryCapacityEvent = "Home DNS query capacity reached";
inline constexpr std::string_view kQueueFullEvent = "Home UDP session queue full";
inline constexpr std::string_view kFlowRefusedEvent = "Home UDP flow refused";
inline constexpr std::string_view kWorkerFailedEvent = "Home UDP worker failed";

// The largest virtual DNS query taken over UDP.
inline constexpr std::size_t kMaxVirtualDnsQuery = 4096;

// What the Home UDP worker is given.
struct HomeUdpWorkerInputs {
    tcpip::udp::StackUdpSocket socket;
    HomeAuthorization authorization;
    HomeHostDnsPolicy host_dns;
    // The client's tunnel addresses.
    Ipv4Address client_ipv4;
    Ipv6Address client_ipv6;
    std::uint16_t mtu = 0;
    tcp::HomeBudgetHandles budget;
    platform::runtime::CancellationToken token;
    // The lease's virtual DNS addresses (port 53).
    std::vector<IpAddress> virtual_dns_endpoints;
    // Reads the selected interface's addresses for Home multicast DNS; the
    // kernel's when null.
    std::shared_ptr<mdns::HomeMdnsAddressReader> mdns_addresses;
};

void emit_home_dns_query_too_large_warning(const IpEndpoint& source);
void emit_home_dns_capacity_warning();

platform::runtime::Task<void> run_home_udp_worker(HomeUdpWorkerInputs inputs);

struct HomeDnsQuery {
    std::vector<std::uint8_t> query;
    IpEndpoint source;
    IpEndpoint destination;
    home_budget::HomeReservation reservation;
    HomeAuthorization authorization;
    HomeHostDnsPolicy host_dns;
    std::shared_ptr<HomeUdpStackSender> stack_sender;
    platform::runtime::CancellationToken token;
    std::shared_ptr<mdns::HomeMdnsAddressReader> mdns_addresses;
};

// Answers one query; ends silently whatever happens.
platform::runtime::Task<void> answer_home_dns_query(HomeDnsQuery query);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp
