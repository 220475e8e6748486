// The parts of other subsystems that korvane-host's run modes call, as this
// build provides them.
#pragma once

#include "mesh_vpn/main/run_modes.hpp"

namespace korvane::mesh_vpn::entry {

// `run_window_program` is the window program, which korvane-host links from
// its own library.
EntryServices program_services(WindowProgram run_window_program);

}  // namespace korvane::mesh_vpn::entry
