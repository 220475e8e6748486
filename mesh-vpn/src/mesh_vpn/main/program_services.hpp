// The parts of other subsystems that korvane-host's run modes call, as this
// build provides them.
#pragma once

#include "mesh_vpn/main/run_modes.hpp"

namespace korvane::mesh_vpn::entry {

EntryServices program_services();

}  // namespace korvane::mesh_vpn::entry
