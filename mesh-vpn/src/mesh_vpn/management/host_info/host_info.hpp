// The Home host's answer to InfoRequest: what it runs, where an update
// stands and what the external updater reports. Asking is also the host's
// occasion to talk to the updater: without a transfer it asks for a fresh
// apply challenge (and waits briefly for the updater's new status), and a
// committed transfer the updater has finished with is retired here.
// Failures on the updater's side never fail the request; they show as an
// unavailable helper.
#pragma once

#include <cstdint>

#include "mesh_vpn/management/host/context/management_host_context.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::management {

// The updater's phase (0 to 6) as an update state.
std::uint8_t update_state_of_phase(std::uint8_t phase);

platform::runtime::Task<ManagementResponse> answer_host_info(ManagementHostContext& context);

}  // namespace korvane::mesh_vpn::management
