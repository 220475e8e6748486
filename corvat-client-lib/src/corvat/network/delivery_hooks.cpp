#include "corvat/network/delivery_hooks.hpp"

#include <algorithm>

#include "corvat/network/network_manager.hpp"

namespace korvane::corvat::network {
namespace {

class IdleDeliveryHooks final : public DeliveryHooks {
public:
    std::size_t expire_ack_attempts(NetworkManager&) override { return 0; }
    std::size_t retry_routable_messages(NetworkManager&) override { return 0; }
    platform::runtime::Task<void> retry_pending_deliveries(std::shared_ptr<NetworkManager>) override { co_return; }

    std::vector<std::string> circuit_targets(NetworkManager& manager) override {
        std::vector<std::string> keys = manager.identities.keys();
        std::ranges::sort(keys);
        return keys;
    }

    std::optional<platform::runtime::Instant> next_delivery_deadline(NetworkManager&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<DeliveryHooks> idle_delivery_hooks() {
    return std::make_shared<IdleDeliveryHooks>();
}

}  // namespace korvane::corvat::network
