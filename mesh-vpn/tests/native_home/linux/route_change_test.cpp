// The route change socket in a network namespace made for the test: the
// kernel's own notifications of address, route and rule changes complete the
// wait, and a burst drains into one completion.
#include "mesh_vpn/native_home/linux/route_change.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>

#include "native_home/linux/route_change_support.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/private_network.hpp"

namespace {

using namespace korvane::mesh_vpn::native_home::linux;
using korvane::mesh_vpn::errors::debug_form;
using korvane::platform::runtime::Runtime;
using korvane::test_support::add_quiet_veth;
using korvane::test_support::in_private_network;
using korvane::test_support::ip;
using korvane::test_support::ip_batch;
using test_support::open_socket;
using test_support::pending;
using namespace std::chrono_literals;

// One wait, bounded in real time so a missed notification fails the test
// instead of hanging it.
std::string wait_once(Runtime& runtime, RouteChangeSocket& socket) {
    auto clock = korvane::platform::runtime::system_clock();
    auto joined = runtime.block_on(korvane::platform::runtime::timeout(*clock, 10s, wait_for_route_change(socket)));
    if (!joined) return joined.error().message();
    if (!*joined) return "no notification within 10 s";
    return **joined ? "changed" : debug_form((*joined)->error());
}

TEST(KernelPeerRouteChange, AddressRouteAndRuleChangesEachComplete) {
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        Runtime runtime(Runtime::current_thread());
        auto socket = open_socket(runtime);
        ASSERT_TRUE(socket.has_value());
        RouteChangeSocket& changes = *socket;
        EXPECT_FALSE(pending(changes));
        const std::vector<std::vector<std::string>> commands{
            {"addr", "add", "192.0.2.10/24", "dev", "kv0"},
            {"route", "add", "198.51.100.0/24", "dev", "kv0"},
            {"-6", "rule", "add", "from", "2001:db8::/32", "table", "100"},
        };
        for (const auto& command : commands) {
            ip(command);
            EXPECT_EQ(wait_once(runtime, changes), "changed") << command[1];
            EXPECT_FALSE(pending(changes)) << command[1];
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerRouteChange, ABurstDrainsIntoOneCompletion) {
    const auto unavailable = in_private_network([] {
        add_quiet_veth();
        Runtime runtime(Runtime::current_thread());
        auto socket = open_socket(runtime);
        ASSERT_TRUE(socket.has_value());
        RouteChangeSocket& changes = *socket;
        for (const int receive_buffer : {0, 1}) {
            // The smallest receive queue the kernel allows overruns during
            // the burst; lost notifications still mean a change.
            if (receive_buffer == 1) {
                const int bytes = 1;
                ASSERT_EQ(::setsockopt(changes.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
            }
            std::vector<std::string> burst;
            for (int i = 0; i < 100; ++i)
                burst.push_back("route add 203.0." + std::to_string(receive_buffer * 100 + i) + ".0/24 dev kv0");
            ip_batch(burst);
            if (receive_buffer == 0) {
                EXPECT_TRUE(pending(changes));
            }
            EXPECT_EQ(wait_once(runtime, changes), "changed");
            EXPECT_FALSE(pending(changes));
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
