// The last step of the service start (`run_home_admission_step`), run once
// the relay client is up: the management queue taken out of the inbox when
// management is configured, then on a client the Home admission
// (`request_home_admission`) with the configuration's routes replaced by
// the lease's home networks, or in gateway mode no admission and the
// tunnel's own gateway addresses (10.77.0.1 and fd77:a4c1:5e29::1); then
// the engine's relay-availability watch set to true and the service loop's
// admission view put in the record.
//
// `home_admission_step` binds the step's inputs into the start's
// `HomeAdmissionStep`, which `start_mesh_service` runs with the record it
// made. Events: target `mesh_vpn::service`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/home/home_admission_request.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service {

using errors::ServiceError;

struct HomeAdmissionStepInputs {
    config::AppConfig config;
    std::optional<home::HomeSharingState> sharing;
    // The Home client state.
    std::shared_ptr<telemetry::StatusHub> status_hub;
    platform::runtime::CancellationToken startup;
    // The system clock when none.
    std::shared_ptr<platform::runtime::Clock> clock;
    // Where a client's admission goes to its host; none: over the engine's
    // relay client.
    std::shared_ptr<home::HomeAdmissionLink> link;
};

// The prepared record with the step's members filled, or the error that
// the start answers with (it stops the engine).
platform::runtime::Task<std::expected<PreparedMeshService, ServiceError>> run_home_admission_step(
    HomeAdmissionStepInputs inputs, std::shared_ptr<PreparedMeshService> prepared);

HomeAdmissionStep home_admission_step(HomeAdmissionStepInputs inputs);

}  // namespace korvane::mesh_vpn::service
