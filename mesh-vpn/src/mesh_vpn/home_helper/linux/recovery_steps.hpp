// The undo steps the service applies to what its recovery journal records
// besides policy routing: the owned main-table routes, both DNS kinds and the
// tunnel; and, for a journal it cannot trust, the removal of everything that
// carries its marks. One set for start-up recovery, the route guardian and
// --remove-system-state.
#pragma once

#include "mesh_vpn/native_home/linux/policy_routes.hpp"

namespace korvane::mesh_vpn::home_helper::linux {

native_home::linux::RecoverySteps service_recovery_steps();

}  // namespace korvane::mesh_vpn::home_helper::linux
