// The Home directory worker of a Home host (`home_directory_worker`), as the
// gateway start of the window program and of the test Home host hands it to
// the attached service. The service gives it the host admission context,
// the engine and the engine inbox's Home directory and file-transfer
// receivers; the worker runs `run_home_directory` over the Home runtime's
// device registry and the program's status hub, fed by two lanes:
//
// - each Home directory frame ("RLHD") a client sent, with the live peer
//   session it arrived on when the relay client authenticated it (the
//   directory refuses an introduction without one);
// - each file-transfer frame ("RLFT") addressed to the host itself.
//
// Frames go to each client over its peer route on the engine. The worker
// ends with success when its token fires, or with the directory's error;
// when the engine's inbox closes, the directory lane closes with it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "mesh_vpn/home_runtime/device_registry.hpp"
#include "mesh_vpn/home_runtime/directory/home_directory.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"

namespace korvane::mesh_vpn::gateway::window_service {

// Lane items waiting for the directory before the forwarding waits.
inline constexpr std::size_t kDirectoryLaneCapacity = 64;

// The routes to each client over `engine`: none for a text that is no
// identity.
std::shared_ptr<const home_runtime::directory::HomeClientRoutes> engine_home_client_routes(
    std::shared_ptr<mesh::MeshEngine> engine);

// The directory lane's item for `message`: its sender, its frame and, when
// it came over an authenticated peer session that is still the sender's
// live one, that session's binding (which keeps the session's record alive).
home_runtime::directory::DirectoryLaneMessage directory_lane_message(const mesh::MeshEngine& engine,
                                                                     mesh::EngineMessage message);

service::attached::HomeDirectoryRun home_directory_worker(home_runtime::HomeDeviceRegistryPtr registry,
                                                          std::shared_ptr<telemetry::StatusHub> hub);

}  // namespace korvane::mesh_vpn::gateway::window_service
