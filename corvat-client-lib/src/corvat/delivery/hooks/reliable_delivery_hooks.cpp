#include "corvat/delivery/hooks/reliable_delivery_hooks.hpp"

#include <algorithm>

#include "corvat/delivery/retry/delivery_retry.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pending_deliveries.hpp"

namespace korvane::corvat::delivery {
namespace {

class ReliableDeliveryHooks final : public network::DeliveryHooks {
public:
    std::size_t expire_ack_attempts(network::NetworkManager& manager) override {
        return network::expire_ack_attempts(manager);
    }

    std::size_t retry_routable_messages(network::NetworkManager& manager) override {
        return network::retry_routable_messages(manager);
    }

    platform::runtime::Task<void> retry_pending_deliveries(std::shared_ptr<network::NetworkManager> manager) override {
        return delivery::retry_pending_deliveries(std::move(manager));
    }

    std::vector<std::string> circuit_targets(network::NetworkManager& manager) override {
        std::vector<std::string> keys = manager.identities.keys();
        std::ranges::sort(keys);
        return keys;
    }

    std::optional<platform::runtime::Instant> next_delivery_deadline(network::NetworkManager& manager) override {
        return network::next_pending_delivery_deadline(manager);
    }
};

}  // namespace

std::shared_ptr<network::DeliveryHooks> reliable_delivery_hooks() {
    return std::make_shared<ReliableDeliveryHooks>();
}

}  // namespace korvane::corvat::delivery
