#include "mesh_vpn/home_helper/linux/recovery_steps.hpp"

#include "mesh_vpn/native_home/linux/dns_recovery.hpp"
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"
#include "mesh_vpn/route/installer/system_route.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

native_home::linux::RecoverySteps service_recovery_steps() {
    native_home::linux::RecoverySteps steps;
    steps.main_routes = route::installer::recover_recorded_routes;
    native_home::linux::add_dns_recovery_steps(steps);
    steps.tunnel = native_home::linux::recover_tunnel_link;
    return steps;
}

}  // namespace korvane::mesh_vpn::home_helper::linux
