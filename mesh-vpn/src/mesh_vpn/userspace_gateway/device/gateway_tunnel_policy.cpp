#include "mesh_vpn/userspace_gateway/device/gateway_tunnel_policy.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "mesh_vpn/service/home/home_sender_step.hpp"
#include "mesh_vpn/service/loop/home_batch_delivery.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway {

namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using errors::ServiceError;
using service::queue::Destination;

home_service::IpAddress asio_address(const tcpip::ip_wire::IpAddress& address) {
    if (const auto* v4 = address.ipv4()) return asio::ip::address_v4(v4->octets());
    return asio::ip::address_v6(address.ipv6()->bytes());
}

class GatewayHostTunnelPolicy final : public service::ingress::LocalTunnelPolicy {
public:
    explicit GatewayHostTunnelPolicy(ma::AdmissionContextPtr admission) : admission_(std::move(admission)) {}

    rt::Task<std::expected<Destination, ServiceError>> admit(const service::packets::ParsedTunnelPacket& packet,
                                                            const service::ingress::PacketHandles& handles) override {
        co_return decide(packet, handles);
    }

private:
    std::expected<Destination, ServiceError> decide(const service::packets::ParsedTunnelPacket& packet,
                                                    const service::ingress::PacketHandles& handles) {
        const service::home::SenderHomeContext sender{nullptr, admission_, nullptr, true};
        const home_service::HomePacket home{asio_address(packet.source), asio_address(packet.destination),
                                            packet.bytes};
        std::optional<service::home::FlowHomeAuthorization> flow;
        if (handles.authorization && handles.authorization->handle)
            flow = service::home::FlowHomeAuthorization{handles.authorization->handle,
                                                        lease_of(*handles.authorization)};
        auto found = service::home::home_sender_admission_step(sender, home, flow ? &*flow : nullptr);
        if (!found) return std::unexpected(std::move(found.error()));
        return destination_of(*found);
    }

    // The lease of the entry admitted under the authorization's Home
    // session, while that entry carries this very authorization.
    std::shared_ptr<const home_service::HomePacketContext> lease_of(
        const service::queue::QueueAuthorization& authorization) {
        if (!admission_) return nullptr;
        ma::AdmissionEntryPtr entry;
        {
            std::shared_lock lock(admission_->table_mutex());
            const auto& sessions = admission_->table_locked().sessions;
            if (const auto found = sessions.find(authorization.id); found != sessions.end()) entry = found->second;
        }
        if (!entry || !entry->home() ||
            entry->home()->authorization.identity() != authorization.handle->identity())
            return nullptr;
        std::lock_guard lock(mutex_);
        if (entry != lease_entry_.lock()) {
            auto context = service::loop::home_packet_context(*entry);
            if (!context) return nullptr;
            lease_ = std::make_shared<const home_service::HomePacketContext>(std::move(*context));
            lease_entry_ = entry;
        }
        return lease_;
    }

    Destination destination_of(const service::home::HomeDestination& found) {
        std::lock_guard lock(mutex_);
        if (found.owner != destination_owner_.lock()) {
            destination_ = std::make_shared<const service::queue::Bytes>(found.identity.begin(), found.identity.end());
            destination_owner_ = found.owner;
        }
        return destination_;
    }

    ma::AdmissionContextPtr admission_;
    std::mutex mutex_;
    // Held weakly: an evicted entry's addresses go back to the pool.
    std::weak_ptr<ma::AdmissionEntry> lease_entry_;
    std::shared_ptr<const home_service::HomePacketContext> lease_;
    std::weak_ptr<const void> destination_owner_;
    Destination destination_;
};

}  // namespace

std::shared_ptr<service::ingress::LocalTunnelPolicy> gateway_host_tunnel_policy(ma::AdmissionContextPtr admission) {
    return std::make_shared<GatewayHostTunnelPolicy>(std::move(admission));
}

}  // namespace korvane::mesh_vpn::userspace_gateway
