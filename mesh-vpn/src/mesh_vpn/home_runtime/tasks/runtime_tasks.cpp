#include "mesh_vpn/home_runtime/tasks/runtime_tasks.hpp"

#include <utility>

#include "mesh_vpn/home_runtime/registry_admission_sync.hpp"

namespace korvane::mesh_vpn::home_runtime {

void start_home_runtime_tasks(HomeRuntimeTaskParts parts, HomeRuntimeTaskSet& tasks,
                              platform::runtime::CancellationToken token) {
    const auto& runtime = parts.records.runtime;
    AdmissionSyncTarget target{runtime->registry(), parts.records.admission, runtime->admission_update_lock()};
    auto registry_changes = runtime->registry()->subscribe_registry_changes();
    auto observers = [hub = runtime->hub()] { telemetry::notify_status_observers(*hub); };
    tasks.spawn(run_home_enrollment_task(parts.records, std::move(parts.enrollment_requests), token));
    tasks.spawn(run_registry_admission_sync(std::move(target), std::move(token), std::move(registry_changes),
                                            std::move(observers)));
}

}  // namespace korvane::mesh_vpn::home_runtime
