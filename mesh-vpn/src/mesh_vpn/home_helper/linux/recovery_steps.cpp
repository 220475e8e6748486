#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"

#include <optional>
#include <string>

#include "mesh_vpn/native_home/linux/dns_recovery.hpp"
#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"
#include "mesh_vpn/route/installer/system_route.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

namespace {

using Result = std::expected<void, errors::ServiceError>;

// What only the service makes, found by its marks, in teardown order: policy
// rules and routes of its protocol (main-table routes too), DNS guard
// tables, then the Home tunnel if it is a TUN device; the tunnel's per-link
// DNS goes with it. Every step runs; the first failure is returned.
Result remove_marked_network_state() {
    std::optional<errors::ServiceError> first;
    const auto run = [&](Result result) {
        if (!result && !first) first = std::move(result.error());
    };
    run(native_home::linux::remove_marked_policy_routing());
    run(native_home::linux::firewall::remove_dns_firewall_tables());
    native_home::linux::NativePolicyRecord tunnel;
    tunnel.tunnel_name = std::string(tun::kHomeTunnelName);
    run(native_home::linux::recover_tunnel_link(tunnel));
    if (first) return std::unexpected(std::move(*first));
    return {};
}

}  // namespace

native_home::linux::RecoverySteps service_recovery_steps() {
    native_home::linux::RecoverySteps steps;
    steps.main_routes = route::installer::recover_recorded_routes;
    native_home::linux::add_dns_recovery_steps(steps);
    steps.tunnel = native_home::linux::recover_tunnel_link;
    steps.untrusted_journal = remove_marked_network_state;
    return steps;
}

}  // namespace korvane::mesh_vpn::home_helper::linux
