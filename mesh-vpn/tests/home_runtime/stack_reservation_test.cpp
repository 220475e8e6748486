// A Home forwarder's stack reservation: consumed once into the stack's
// settings (the default address filter kept first, the forwarder's after
// it), the fixed forwarding parameters and a guard that refunds the budget
// only when its last holder lets go.
#include "mesh_vpn/home_runtime/stack_reservation.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::mesh_vpn::home_runtime {
namespace {

using tcpip::ip_wire::IpAddress;
using tcpip::ip_wire::Ipv4Address;

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(HomeStackSettings, AReservationIsConsumedOnceIntoTheHomeStackSettings) {
    auto budget =
        home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes, 16 * kGiB);
    ASSERT_TRUE(budget);
    auto stack = home_budget::reserve_home_stack(*budget, 1420);
    ASSERT_TRUE(stack);
    std::vector<std::pair<IpAddress, IpAddress>> seen;
    const IpAddress lan = IpAddress(Ipv4Address(192, 168, 1, 20));
    const IpAddress client = IpAddress(Ipv4Address(10, 77, 0, 2));
    HomeStackReservation reservation(std::move(*stack), {[&](const IpAddress& source, const IpAddress& destination) {
                                         seen.emplace_back(source, destination);
                                         return destination != lan;
                                     }});

    auto setup = consume_home_stack_reservation(reservation);
    ASSERT_TRUE(setup) << errors::to_string(setup.error());
    EXPECT_EQ(setup->params, (HomeForwarderParams{393'216, 819'200, 32'768, 32'768, 1420}));
    const auto& settings = setup->settings;
    EXPECT_TRUE(settings.udp_enabled && settings.tcp_enabled);
    EXPECT_FALSE(settings.icmp_enabled);
    EXPECT_EQ(settings.stack_queue_capacity, 32u);
    EXPECT_EQ(settings.udp_queue_capacity, 32u);
    EXPECT_EQ(settings.tcp_queue_capacity, 32u);
    EXPECT_EQ(settings.mtu, 1420u);
    EXPECT_EQ(settings.tcp_socket_rx_buffer, 393'216u);
    EXPECT_EQ(settings.tcp_socket_tx_buffer, 819'200u);
    ASSERT_TRUE(settings.tcp_stream_buffers);
    EXPECT_EQ(settings.tcp_stream_buffers->receive, 32'768u);
    ASSERT_TRUE(settings.tcp_pool_lease);
    EXPECT_EQ(settings.tcp_pool_lease->pool(), (*budget)->shared_tcp_capacity());
    EXPECT_EQ(settings.tcp_socket_limit, (*budget)->shared_tcp_capacity()->lease_socket_cap());
    EXPECT_FALSE(setup->guard->reservation.tcp_pool_lease());
    EXPECT_EQ(setup->counters->packets_in.load(), 0u);

    // The default filter still refuses broadcast before the forwarder's
    // own filter sees anything; the forwarder's filter then decides.
    ASSERT_EQ(settings.ip_filters.size(), 2u);
    const auto passes = [&](const IpAddress& source, const IpAddress& destination) {
        for (const auto& filter : settings.ip_filters)
            if (!filter(source, destination)) return false;
        return true;
    };
    EXPECT_FALSE(passes(client, IpAddress(Ipv4Address(255, 255, 255, 255))));
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(passes(client, lan));
    EXPECT_TRUE(passes(client, IpAddress(Ipv4Address(192, 168, 1, 21))));
    EXPECT_EQ(seen.size(), 2u);

    auto again = consume_home_stack_reservation(reservation);
    ASSERT_FALSE(again);
    EXPECT_EQ(errors::to_string(again.error()), "service state error: Home stack reservation was already consumed");

    // The charges go back once the guard's last holder goes.
    EXPECT_EQ((*budget)->counts().stacks_reserved, 1u);
    auto guard = setup->guard;
    { HomeStackSetup consumed = std::move(*setup); }
    EXPECT_EQ((*budget)->counts().stacks_reserved, 1u);
    guard.reset();
    EXPECT_EQ((*budget)->counts().stacks_reserved, 0u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
