#include "corvat/network/delivery_hooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "corvat/network/network_manager.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

using test::NetworkManagerTest;

TEST_F(NetworkManagerTest, IdleDeliveryHooksWantCircuitsForEveryIdentityAndHaveNothingDue) {
    DeliveryHooks& hooks = *manager_->delivery;
    EXPECT_TRUE(hooks.circuit_targets(*manager_).empty());
    std::vector<std::string> keys{add_identity(test::identity_starting_with('q')),
                                  add_identity(test::identity_starting_with('c')),
                                  add_identity(test::identity_starting_with('Z'))};
    std::ranges::sort(keys);
    EXPECT_EQ(hooks.circuit_targets(*manager_), keys);
    EXPECT_EQ(hooks.expire_ack_attempts(*manager_), 0u);
    EXPECT_EQ(hooks.retry_routable_messages(*manager_), 0u);
    EXPECT_EQ(hooks.next_delivery_deadline(*manager_), std::nullopt);
    EXPECT_TRUE(rt_.block_on(hooks.retry_pending_deliveries(manager_)));
}

}  // namespace
}  // namespace korvane::corvat::network
