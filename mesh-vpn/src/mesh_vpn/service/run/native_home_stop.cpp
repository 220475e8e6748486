#include "mesh_vpn/service/run/native_home_stop.hpp"

#include <utility>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::run {

namespace rt = platform::runtime;

rt::Task<void> stop_native_home_session(std::optional<home::HomeClientAuthorization> authorization,
                                        std::shared_ptr<mesh::MeshEngine> engine) {
    if (authorization) {
        rt::Task<void> retiring =
            mesh_vpn::admission::home_authorization::retire_home_authorization(authorization->authorization);
        co_await std::move(retiring);
    }
    if (engine) {
        rt::Task<void> stopping = mesh::shutdown_mesh_engine(std::move(engine));
        co_await std::move(stopping);
    }
}

}  // namespace korvane::mesh_vpn::service::run
