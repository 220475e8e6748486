// The stack task of one Home forwarder (`run_home_stack_workers`): four
// workers in one task set, each with a clone of the forwarder's token: the
// stack's TCP runner (`run_home_stack`), the Home TCP worker, the Home UDP
// worker (`udp::run_home_udp_worker`) and the egress pump (`pump_home_stack_egress`). The first worker
// to end, however it ends, cancels the token and so stops the others; a
// crashed worker is reported once ("Home stack worker failed"). Once every
// worker has ended the task runs its `stopped_by_itself` step, with which a
// committed forwarder that no retirement and no gateway stop ended retires
// itself and the client's authorization, so the client readmits instead of
// feeding a stack that no longer runs.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/userspace_gateway/home_forwarder/lease/home_forwarding_lease.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/tcp/home_tcp_forwarding.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_worker.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "tcpip/stack/stack_builder.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack {

inline constexpr std::string_view kStackLogTarget = "mesh_vpn::userspace_gateway::home_forwarder::stack";
inline constexpr std::string_view kWorkerFailedEvent = "Home stack worker failed";
inline constexpr std::string_view kStackStoppedEvent = "Home userspace stack stopped";
inline constexpr std::string_view kEgressStoppedEvent = "Home stack egress stopped";

using HomeUdpWorkerInputs = udp::HomeUdpWorkerInputs;
// Runs in place of the Home UDP worker when set (tests give their own);
// when empty the stack task runs `udp::run_home_udp_worker`.
using HomeUdpWorker = std::function<platform::runtime::Task<void>(HomeUdpWorkerInputs)>;

struct HomeStackWorkerInputs {
    tcpip::stack::StackTcpRunner runner;
    // The stack's port; the pump reads only its output half.
    std::shared_ptr<tcpip::stack::StackPort> port;
    tcpip::tcp::StackTcpListener listener;
    tcpip::udp::StackUdpSocket udp_socket;
    HomeAuthorization authorization;
    HomeHostDnsPolicy host_dns;
    std::vector<IpAddress> virtual_dns_endpoints;
    HomeTunnelAddresses tunnel_addresses;
    std::uint16_t mtu = 0;
    tcp::HomeBudgetHandles budget;
    HomeEgressQueue egress_queue;
    platform::runtime::CancellationToken token;
    std::shared_ptr<const void> reservation_guard;
    std::shared_ptr<const HomeForwardingLease> lease;
    std::shared_ptr<tcp::HomeDnsTcpService> dns;
    HomeUdpWorker udp_worker;
    std::function<platform::runtime::Task<void>()> stopped_by_itself;
};

platform::runtime::Task<void> run_home_stack_workers(HomeStackWorkerInputs inputs);

platform::runtime::Task<void> run_home_stack(tcpip::stack::StackTcpRunner runner,
                                             platform::runtime::CancellationToken token);

platform::runtime::Task<void> pump_home_stack_egress(std::shared_ptr<tcpip::stack::StackPort> port,
                                                     HomeEgressQueue egress_queue, HomeAuthorization authorization,
                                                     platform::runtime::CancellationToken token,
                                                     HomeTunnelAddresses tunnel_addresses, std::uint16_t mtu);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::stack
