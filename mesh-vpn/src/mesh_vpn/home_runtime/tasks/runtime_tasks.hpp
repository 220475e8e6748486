// The Home runtime's two long-lived tasks on a Home host: device enrollment,
// fed by the enrollment queue, and the registry admission sync, which keeps
// the admission's allow list in step with the device registry. The attached
// VPN service starts them into its worker set; both end with the runtime's
// cancellation token.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/enrollment/home_enrollment.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task_set.hpp"

namespace korvane::mesh_vpn::home_runtime {

struct HomeRuntimeTaskParts {
    EnrollmentRecords records;
    // The receiving side `install_home_host_context` returned.
    platform::runtime::mpsc::Receiver<pairing::PairingId> enrollment_requests;
};

using HomeRuntimeTaskSet = platform::runtime::TaskSet<std::expected<void, errors::ServiceError>>;

// Spawns, in this order, the enrollment task and the registry admission
// sync (which notifies the status hub's observers after each change).
void start_home_runtime_tasks(HomeRuntimeTaskParts parts, HomeRuntimeTaskSet& tasks,
                              platform::runtime::CancellationToken token);

}  // namespace korvane::mesh_vpn::home_runtime
