// The parts of other subsystems that korvane-host's run modes call, as this
// build provides them.
#pragma once

#include "mesh_vpn/main/run_modes.hpp"

namespace korvane::mesh_vpn::entry {

// `run_window_program` is the window program, which korvane-host links from
// its own library.
EntryServices program_services(WindowProgram run_window_program);

// The headless VPN service: the readmission run of the headless program
// (`readmit_home_service`: the refusal of Home sections in gateway mode,
// the stop signals, native Home sessions in client mode) with the
// user-space gateway as a classic gateway (`run_headless_gateway`) in
// gateway mode.
platform::runtime::Task<ServiceResult> run_headless_service(config::AppConfig config);

}  // namespace korvane::mesh_vpn::entry
