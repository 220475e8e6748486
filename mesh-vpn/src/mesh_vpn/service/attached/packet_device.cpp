#include "mesh_vpn/service/attached/packet_device.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"

namespace korvane::mesh_vpn::service::attached {

namespace rt = platform::runtime;
namespace gateway = userspace_gateway::home_forwarder;
using errors::ServiceError;

rt::Task<std::expected<void, ServiceError>> AttachedPacketDevice::run_packet_loop(loop::ServiceLoopContext context) {
    context.device = inbound_packets();
    return loop::run_service_loop_task(std::move(context));
}

rt::Task<std::expected<void, ServiceError>> AttachedPacketDevice::shutdown_packet_device() {
    co_return std::expected<void, ServiceError>{};
}

TunPacketDevice::TunPacketDevice(std::shared_ptr<tun::TunDevice> device)
    : device_(std::move(device)), inbound_(loop::tun_inbound_device(device_)) {}

ingress::IngressDevice TunPacketDevice::ingress_source(std::function<ingress::PacketHandles()> current_handles) {
    return ingress::TunIngress{device_, std::move(current_handles)};
}

std::shared_ptr<loop::InboundPacketDevice> TunPacketDevice::inbound_packets() {
    return inbound_;
}

UserspaceGatewayDevice::UserspaceGatewayDevice(Parts parts) : parts_(std::move(parts)) {}

ingress::IngressDevice UserspaceGatewayDevice::ingress_source(std::function<ingress::PacketHandles()>) {
    if (!parts_.ingress) return ingress::NoIngress{};
    return parts_.ingress();
}

std::shared_ptr<loop::InboundPacketDevice> UserspaceGatewayDevice::inbound_packets() {
    return userspace_gateway::gateway_inbound_device(parts_.targets);
}

rt::Task<std::expected<void, ServiceError>> UserspaceGatewayDevice::run_packet_loop(loop::ServiceLoopContext context) {
    return userspace_gateway::run_userspace_gateway_packet_loop(std::move(context), parts_.targets, parts_.bind);
}

rt::Task<std::expected<void, ServiceError>> UserspaceGatewayDevice::prepare_home_admission(
    mesh_vpn::admission::AdmissionEntryPtr entry) {
    if (!parts_.prepare) return HomeAdmissionDevice::prepare_home_admission(std::move(entry));
    return parts_.prepare(std::move(entry));
}

rt::Task<std::expected<void, ServiceError>> UserspaceGatewayDevice::retire_home_admission(
    mesh_vpn::admission::AdmissionEntryPtr entry) {
    return gateway::retire_home_admission(*parts_.registry, std::move(entry));
}

rt::Task<std::expected<void, ServiceError>> UserspaceGatewayDevice::shutdown_packet_device() {
    return attached::shutdown_packet_device(*parts_.registry->table());
}

rt::Task<std::expected<void, ServiceError>> shutdown_packet_device(gateway::HomeForwarderTable& table) {
    std::vector<gateway::HomeForwarderPtr> forwarders;
    {
        std::lock_guard lock(table.mutex);
        forwarders.reserve(table.forwarders.size());
        for (auto& [key, forwarder] : table.forwarders)
            forwarders.push_back(std::move(forwarder));
        table.forwarders.clear();
    }
    for (const gateway::HomeForwarderPtr& forwarder : forwarders) {
        // Taken over here: a stack task that stops now leaves the table and
        // the authorization to this stop.
        if (forwarder->slot()) {
            std::lock_guard lock(forwarder->slot()->mutex);
            forwarder->slot()->retiring = true;
        }
        mesh_vpn::admission::home_authorization::cancel_home_authorization(forwarder->authorization());
        forwarder->token().cancel();
    }
    std::expected<void, ServiceError> result;
    for (const gateway::HomeForwarderPtr& forwarder : forwarders) {
        auto retire = mesh_vpn::admission::home_authorization::retire_home_authorization(forwarder->authorization());
        co_await std::move(retire);
        if (!forwarder->slot()) continue;
        std::optional<rt::JoinHandle<void>> task;
        {
            std::lock_guard lock(forwarder->slot()->mutex);
            task = std::move(forwarder->slot()->task);
            forwarder->slot()->task.reset();
        }
        if (!task) continue;
        auto join = task->join();
        auto joined = co_await std::move(join);
        if (!joined && result)
            result = std::unexpected(
                ServiceError{ServiceError::State{std::string(kForwarderJoinFailedPrefix) + joined.error().message()}});
    }
    co_return result;
}

}  // namespace korvane::mesh_vpn::service::attached
