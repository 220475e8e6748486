// The interface list in a network namespace made for the test.
#include "mesh_vpn/home_setup/interfaces.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include "support/private_network.hpp"

namespace {

using namespace korvane::mesh_vpn::home_setup;
using korvane::mesh_vpn::errors::debug_form;
using korvane::test_support::in_private_network;
using korvane::test_support::ip_batch;

// Everything sits in the lambda because it has to run inside the private namespace. A non-empty
// string coming back is the reason for skipping, and an ASSERT that fails leaves only the lambda.
TEST(KernelPeerHomeInterfaces, ListIndexNameLoopbackAndAddresses) {
    const auto unavailable = in_private_network([] {
        // The address list is later compared exactly, so addrgenmode none keeps the kernel from
        // adding an IPv6 link-local address of its own, and nodad spares the IPv6 address the
        // duplicate check.
        ip_batch({"link add kv0 type veth peer name kv1", "link set dev kv0 addrgenmode none",
                  "addr add 192.0.2.10/24 dev kv0", "addr add 10.9.8.7 peer 10.9.8.1/32 dev kv0",
                  "addr add 2001:db8::5/64 dev kv0 nodad"});
        const auto interfaces = list_home_interfaces();
        ASSERT_TRUE(interfaces.has_value()) << debug_form(interfaces.error());
        // Loopback, kv0 and its peer kv1, which the same link command creates.
        ASSERT_EQ(interfaces->size(), 3u);
        const auto kv0 = std::find_if(interfaces->begin(), interfaces->end(),
                                      [](const HomeInterface& entry) { return entry.name == "kv0"; });
        ASSERT_NE(kv0, interfaces->end());
        EXPECT_EQ(kv0->index, ::if_nametoindex("kv0"));
        EXPECT_FALSE(kv0->loopback);
        std::vector<std::string> addresses;
        for (const auto& address : kv0->addresses)
            addresses.push_back(korvane::platform::records::to_string(address.address) + "/" +
                                std::to_string(address.prefix_length));
        // Sorted as text, so the check does not depend on the listing order: "10." comes before
        // "192." and that before "2001:".
        std::sort(addresses.begin(), addresses.end());
        // The point-to-point address is our own, not the peer's.
        EXPECT_EQ(addresses, (std::vector<std::string>{"10.9.8.7/32", "192.0.2.10/24", "2001:db8::5/64"}));
        EXPECT_TRUE(interfaces->front().loopback);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerHomeInterfaces, MoreThanSixteenAreRefused) {
    const auto unavailable = in_private_network([] {
        // Loopback, seven veth pairs and one TUN device: 16.
        std::vector<std::string> commands;
        for (int i = 0; i < 7; ++i)
            commands.push_back("link add kva" + std::to_string(i) + " type veth peer name kvb" + std::to_string(i));
        commands.push_back("tuntap add mode tun name kvt0");
        ip_batch(commands);
        // Sixteen is the largest inventory still accepted.
        const auto sixteen = list_home_interfaces();
        ASSERT_TRUE(sixteen.has_value()) << debug_form(sixteen.error());
        EXPECT_EQ(sixteen->size(), 16u);
        ip_batch({"tuntap add mode tun name kvt1"});
        // One interface more fails the whole call; the caller gets an error, not a list cut to
        // sixteen.
        const auto seventeen = list_home_interfaces();
        ASSERT_FALSE(seventeen.has_value());
        EXPECT_EQ(debug_form(seventeen.error()),
                  R"(Config("Home interface inventory is unavailable or exceeds its limit"))");
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
