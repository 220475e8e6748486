#include "mesh_vpn/service/attached/sender_tunnel_policy.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::attached {

namespace {

namespace rt = platform::runtime;
using errors::ServiceError;

home_service::IpAddress asio_address(const tcpip::ip_wire::IpAddress& address) {
    if (const auto* v4 = address.ipv4()) return asio::ip::address_v4(v4->octets());
    return asio::ip::address_v6(address.ipv6()->bytes());
}

constexpr std::size_t kIdentityBytes = 32;
using IdentityBytes = std::array<std::uint8_t, kIdentityBytes>;

struct IdentityHash {
    std::size_t operator()(const IdentityBytes& bytes) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

class SenderTunnelPolicy final : public ingress::LocalTunnelPolicy {
public:
    SenderTunnelPolicy(home::SenderHomeContext context, FlowLeaseLookup leases)
        : context_(std::move(context)), leases_(std::move(leases)) {}

    rt::Task<std::expected<queue::Destination, ServiceError>> admit(const packets::ParsedTunnelPacket& packet,
                                                                    const ingress::PacketHandles& handles) override {
        co_return destination_of(packet, handles);
    }

private:
    std::expected<queue::Destination, ServiceError> destination_of(const packets::ParsedTunnelPacket& packet,
                                                                   const ingress::PacketHandles& handles) {
        const home_service::HomePacket facts{asio_address(packet.source), asio_address(packet.destination),
                                             packet.bytes};
        home::FlowHomeAuthorization flow;
        if (handles.authorization) {
            flow.authorization = handles.authorization->handle;
            if (leases_) flow.lease = leases_(*handles.authorization);
        }
        auto step = home::home_sender_admission_step(context_, facts, handles.authorization ? &flow : nullptr);
        if (!step) return std::unexpected(std::move(step.error()));
        return shared_destination(step->identity);
    }

    queue::Destination shared_destination(std::span<const std::uint8_t> identity) {
        // Every relay identity is a 32-byte key; anything else is not kept.
        if (identity.size() != kIdentityBytes)
            return std::make_shared<const queue::Bytes>(identity.begin(), identity.end());
        IdentityBytes key;
        std::copy(identity.begin(), identity.end(), key.begin());
        std::lock_guard lock(mutex_);
        if (const auto found = destinations_.find(key); found != destinations_.end()) return found->second;
        if (destinations_.size() >= kRememberedDestinations) destinations_.clear();
        auto made = std::make_shared<const queue::Bytes>(identity.begin(), identity.end());
        destinations_.emplace(std::move(key), made);
        return made;
    }

    home::SenderHomeContext context_;
    FlowLeaseLookup leases_;
    std::mutex mutex_;
    std::unordered_map<IdentityBytes, queue::Destination, IdentityHash> destinations_;
};

}  // namespace

std::shared_ptr<ingress::LocalTunnelPolicy> sender_tunnel_policy(home::SenderHomeContext context,
                                                                 FlowLeaseLookup leases) {
    return std::make_shared<SenderTunnelPolicy>(std::move(context), std::move(leases));
}

}  // namespace korvane::mesh_vpn::service::attached
