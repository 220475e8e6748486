// The stop of a native Home session whose service will not run (its engine
// started, then the session gave up before the service did): the Home
// client authorization the session holds is retired first, so every flow
// under it ends while the relay network is still there to carry their
// last packets, and only then is the relay network shut down (identities
// unregistered, relay connections closed, background tasks stopped).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <optional>

#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::run {

// Returns once both steps are done; either part may be absent.
platform::runtime::Task<void> stop_native_home_session(std::optional<home::HomeClientAuthorization> authorization,
                                                       std::shared_ptr<mesh::MeshEngine> engine);

}  // namespace korvane::mesh_vpn::service::run
