// The service's Home network backend on Linux: the sessions' preflight,
// activation, AddRelays and teardown carried out on the kernel's network
// state, systemd-resolved and the recovery journal. The program passes the
// system's tools and no observer; tests pass stand-ins.
#pragma once

#include <memory>

#include "mesh_vpn/home_helper/server/home_network_backend.hpp"
#include "mesh_vpn/native_home/linux/routes/home_network.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

// The tools of the service as installed: the system's programs and files,
// with the service's recovery steps.
native_home::linux::routes::HomeNetworkTools system_home_network_tools();

std::shared_ptr<server::HomeNetworkBackend> native_home_network_backend(
    native_home::linux::routes::HomeNetworkTools tools);

}  // namespace korvane::mesh_vpn::home_helper::linux
