// Home TCP forwarding: the connections a Home client opens through its
// forwarder's stack, each joined to a host TCP connection into the home
// network, or handed to strict Home DNS over TCP when addressed to the
// virtual DNS endpoint.
//
// `run_home_tcp_worker` accepts from the stack's listener until the
// forwarder's token or the authorization's token fires or the listener
// ends; a connection whose source is not the client's tunnel address of its
// family is released at once, silently. It then cancels the forwarder's
// token (which stops the forwarder's other workers and every flow) and
// returns once every flow has ended.
//
// One flow (`forward_home_tcp_connection`) checks the authorization, then
// the destination: the gateway tunnel addresses 10.77.0.1 and
// fd77:a4c1:5e29::1 on any port but 53 are refused ("Home host access at
// the gateway tunnel address needs native host forwarding"); port 53 of
// either is the virtual DNS path (the lease must list the address; the
// current-network DNS form cannot use it); everything else is connected
// from the host (15 s limit) and copied both ways, each phase under the
// Home authorization. A flow that ends with an error logs DEBUG "Home TCP
// forwarding ended" with its source, destination and error.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/tcp/stack_tcp_stream.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::tcp {

using errors::ServiceError;

inline constexpr std::string_view kLogTarget = "mesh_vpn::userspace_gateway::home_forwarder::tcp";
inline constexpr std::string_view kForwardingEndedEvent = "Home TCP forwarding ended";
inline constexpr std::string_view kWorkerFailedEvent = "Home TCP worker failed";
inline constexpr std::string_view kGatewayAddressText =
    "Home host access at the gateway tunnel address needs native host forwarding";
inline constexpr std::string_view kVirtualDnsNotPermittedText = "Home policy does not permit virtual DNS";
inline constexpr std::string_view kCurrentNetworkDnsText = "current-network DNS cannot enter Home virtual DNS";
inline constexpr std::chrono::seconds kHomeTcpConnectLimit{15};

// The budget handles each flow passes to strict Home DNS.
struct HomeBudgetHandles {
    std::shared_ptr<home_budget::HomeBudget> budget;
    std::shared_ptr<home_budget::HomeDeviceShare> device;
};

// One connection for strict Home DNS over TCP.
struct HomeDnsTcpRequest {
    tcpip::tcp::StackTcpStream stream;
    HomeAuthorization authorization;
    HomeBudgetHandles budget;
    HomeHostDnsPolicy host_dns;
    platform::runtime::CancellationToken token;
};

// The strict Home DNS over TCP service as the virtual DNS path reaches it.
class HomeDnsTcpService {
public:
    virtual ~HomeDnsTcpService() = default;
    // Serves the stream's queries until it ends; the result is the flow's.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> serve_home_dns_tcp(
        HomeDnsTcpRequest request) = 0;
};

// Strict Home DNS over TCP (`home_dns::tcp::serve_home_dns_tcp`) at the
// host's DNS policy for the client: its inline resolver or its plan's
// resolvers in order, the client's Home DNS observation store when the
// authorization is bound to one.
std::shared_ptr<HomeDnsTcpService> strict_home_dns_tcp();

struct HomeTcpWorkerInputs {
    HomeAuthorization authorization;
    HomeHostDnsPolicy host_dns;
    // The lease's virtual DNS addresses (port 53).
    std::vector<IpAddress> virtual_dns_endpoints;
    HomeBudgetHandles budget;
    platform::runtime::CancellationToken token;
    tcpip::tcp::StackTcpListener listener;
    Ipv4Address client_ipv4;
    Ipv6Address client_ipv6;
    std::shared_ptr<HomeDnsTcpService> dns;
};

platform::runtime::Task<void> run_home_tcp_worker(HomeTcpWorkerInputs inputs);

struct HomeTcpFlow {
    tcpip::tcp::StackTcpStream stream;
    IpEndpoint source;
    IpEndpoint destination;
    HomeAuthorization authorization;
    HomeHostDnsPolicy host_dns;
    std::vector<IpAddress> virtual_dns_endpoints;
    HomeBudgetHandles budget;
    platform::runtime::CancellationToken token;
    std::shared_ptr<HomeDnsTcpService> dns;
};

// Runs one flow to its end; the result is what it logged (success logs
// nothing).
platform::runtime::Task<std::expected<void, ServiceError>> forward_home_tcp_connection(HomeTcpFlow flow);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::tcp
