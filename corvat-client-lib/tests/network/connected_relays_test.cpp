#include "corvat/network/connected_relays.hpp"

#include <gtest/gtest.h>

#include "corvat/network/network_manager.hpp"
#include "support/network_manager_fixture.hpp"

namespace korvane::corvat::network {
namespace {

using test::NetworkManagerTest;

// One entry per live QUIC connection, under the smallest of its names,
// sorted by name; dead and closed connections are left out.
TEST_F(NetworkManagerTest, ConnectedRelaysAreTheLiveConnectionsEachOnce) {
    EXPECT_TRUE(distinct_connected_relays(*manager_).empty());
    auto first = loopback().connect(40);
    auto second = loopback().connect(25);
    auto closed = loopback().connect(10);
    ASSERT_TRUE(first && second && closed);
    add_relay(first, {"m-relay:443", "b-relay-identity", "x-relay-remote:443"});
    add_relay(second, {"k-relay:443"});
    add_relay(closed, {"a-closed:443"});
    add_relay(test::unconnected_relay("c-gone:443"), {"c-gone:443"});
    closed->channel_view.transport->close();

    EXPECT_EQ(distinct_connected_relays(*manager_),
              (std::vector<ConnectedRelay>{{"b-relay-identity", 40}, {"k-relay:443", 25}}));
}

}  // namespace
}  // namespace korvane::corvat::network
