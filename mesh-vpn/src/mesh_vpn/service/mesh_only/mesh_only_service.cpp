#include "mesh_vpn/service/mesh_only/mesh_only_service.hpp"

#include <utility>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::mesh_only {

namespace rt = platform::runtime;

rt::Task<std::expected<void, errors::ServiceError>> run_mesh_only_service(attached::AttachedServiceRequest request) {
    request.device = nullptr;
    rt::Task<std::expected<void, errors::ServiceError>> running = attached::run_attached_service(std::move(request));
    std::expected<void, errors::ServiceError> ended = co_await std::move(running);
    co_return ended;
}

}  // namespace korvane::mesh_vpn::service::mesh_only
