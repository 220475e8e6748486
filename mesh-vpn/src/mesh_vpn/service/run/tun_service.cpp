#include "mesh_vpn/service/run/tun_service.hpp"

#include <memory>
#include <utility>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::run {

namespace rt = platform::runtime;

rt::Task<std::expected<void, ServiceError>> run_tun_service(attached::AttachedServiceRequest request,
                                                            tun::TunPacketDevice tunnel) {
    request.device = std::make_shared<attached::TunPacketDevice>(std::move(tunnel.device));
    rt::Task<std::expected<void, ServiceError>> running = attached::run_attached_service(std::move(request));
    std::expected<void, ServiceError> ended = co_await std::move(running);
    co_return ended;
}

}  // namespace korvane::mesh_vpn::service::run
