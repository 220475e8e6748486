#include "mesh_vpn/service/run/tun_service.hpp"

#include <utility>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::run {

namespace rt = platform::runtime;

namespace {

std::optional<PacketDeviceKind> kind_of(const attached::AttachedPacketDevice* device) {
    if (!device) return std::nullopt;
    return device->kind();
}

}  // namespace

ServiceTaskConditions service_task_conditions(const attached::AttachedServiceContext& context,
                                              const attached::AttachedPacketDevice* device) {
    const bool host_admission = context.home_runtime.host_admission != nullptr;
    loop::ServiceRole role = loop::ServiceRole::Client;
    if (context.settings.gateway_role)
        role = host_admission ? loop::ServiceRole::HomeHost : loop::ServiceRole::ClassicGateway;
    return ServiceTaskConditions{
        .role = role,
        .device = kind_of(device),
        .gateway_admission = host_admission,
        .gateway_identity = context.settings.client_gateway_identity.has_value(),
        .home_sharing = context.sharing_link.has_value(),
        .home_directory = context.home_directory.has_value() && context.home_budget && host_admission,
        .management = context.management.has_value(),
        .host_reporting = context.host_reporting.has_value(),
    };
}

rt::Task<std::expected<void, ServiceError>> run_service_on_device(
    attached::AttachedServiceRequest request, std::shared_ptr<attached::AttachedPacketDevice> device) {
    auto planned = plan_service_task_set(service_task_conditions(request.context, device.get()));
    if (!planned) {
        std::shared_ptr<mesh::MeshEngine> engine = request.context.prepared.engine;
        if (request.stops.stop_engine) {
            rt::Task<void> stopping = request.stops.stop_engine(std::move(engine));
            co_await std::move(stopping);
        } else if (engine) {
            rt::Task<void> stopping = mesh::shutdown_mesh_engine(std::move(engine));
            co_await std::move(stopping);
        }
        co_return std::unexpected(std::move(planned.error()));
    }
    request.device = std::move(device);
    rt::Task<std::expected<void, ServiceError>> running = attached::run_attached_service(std::move(request));
    std::expected<void, ServiceError> ended = co_await std::move(running);
    co_return ended;
}

rt::Task<std::expected<void, ServiceError>> run_tun_service(attached::AttachedServiceRequest request,
                                                            tun::TunPacketDevice tunnel) {
    auto device = std::make_shared<attached::TunPacketDevice>(std::move(tunnel.device));
    rt::Task<std::expected<void, ServiceError>> running = run_service_on_device(std::move(request), std::move(device));
    std::expected<void, ServiceError> ended = co_await std::move(running);
    co_return ended;
}

}  // namespace korvane::mesh_vpn::service::run
