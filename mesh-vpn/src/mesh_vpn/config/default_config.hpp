// The built-in configuration record the window program starts from.
#pragma once

#include "mesh_vpn/config/app_config.hpp"

namespace korvane::mesh_vpn::config {

// Client mode on "pirvola", MTU 1500, everything routed through the tunnel
// (0.0.0.0/0 and ::/0), the allowed-device list on.
AppConfig default_app_config();

}  // namespace korvane::mesh_vpn::config
