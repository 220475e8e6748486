// How a VPN service starts the management host of a Home host whose
// management is configured (`management_host_worker`): the worker moves the
// records the mesh engine's management queue delivers into the host's
// request channel, answers over the engine's relay send, stages updates in
// the host-owned staging folder of the updater's inbox and re-reads the
// host policy from the host configuration folder.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "mesh_vpn/management/host/management_config.hpp"
#include "mesh_vpn/management/host/management_host.hpp"
#include "mesh_vpn/management/receiver/management_answer.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/start/mesh_service_start.hpp"

namespace korvane::mesh_vpn::service {

// Answers sent to the administrator's identity through the engine.
std::shared_ptr<management::ManagementAnswerTransport> engine_answer_transport(
    std::shared_ptr<mesh::MeshEngine> engine);

// Moves every record of `from` into `to`, as the intake reads them, until
// `from` closes; then waits until it is dropped (it never ends by itself).
platform::runtime::Task<void> forward_management_messages(
    platform::runtime::mpsc::Receiver<mesh::EngineMessage> from,
    platform::runtime::mpsc::Sender<management::IncomingManagementMessage> to);

// The management host worker when `prepared` holds management state and
// its queue (both are moved out); none otherwise. `host_folder` holds the
// host policy.
std::optional<attached::WorkerRun> management_host_worker(
    PreparedMeshService& prepared, std::filesystem::path host_folder = management::kHostPolicyFolder);

}  // namespace korvane::mesh_vpn::service
