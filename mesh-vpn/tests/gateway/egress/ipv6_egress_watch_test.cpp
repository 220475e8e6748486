// The IPv6 egress watch in a namespace the test makes: the flag follows an
// IPv6 default route that the test adds and removes, one probe per tick of
// a manual clock, and the watch ends with the gateway's shutdown.
#include "mesh_vpn/gateway/egress/ipv6_egress_watch.hpp"

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"
#include "support/private_network.hpp"

namespace {

using namespace korvane::mesh_vpn::gateway::egress;
using korvane::platform::runtime::CancellationToken;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;
using korvane::test_support::ip;

constexpr auto kLogTarget = "mesh_vpn::gateway::egress";

// Lets the watch run until it sleeps towards its next tick.
Task<void> settle(ManualClock& clock) {
    // A wake time at or before the present means that the sleeper is due but has not run yet, so
    // the loop goes on yielding. It ends once the next wake lies ahead, or after 1000 turns.
    for (int turn = 0; turn < 1000 && !(clock.next_wake() && *clock.next_wake() > clock.now()); ++turn)
        co_await korvane::platform::runtime::yield_now();
}

TEST(KernelPeerIpv6EgressWatch, FollowsTheDefaultRoute) {
    const std::string unavailable = korvane::test_support::in_private_network([] {
        korvane::test_support::add_quiet_veth();
        // Without "nodad" the kernel would first check the address for duplicates, and it would
        // not be usable at once.
        ip({"addr", "add", "2001:db8:1::2/64", "dev", "kv0", "nodad"});
        korvane::platform::logging::TestSink sink;
        Runtime runtime(Runtime::current_thread());
        auto clock = ManualClock::create();
        CancellationToken shutdown;
        auto ended = runtime.block_on([&]() -> Task<bool> {
            Ipv6EgressWatch watch = start_ipv6_egress_watch(shutdown, clock);
            EXPECT_FALSE(watch.available->load());
            // Lets the watch reach its first sleep before the route exists; the steps below are
            // timed from there.
            co_await settle(*clock);

            ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "kv0"});
            // Stops one nanosecond before the tick, so the route is already there but the flag may
            // not have followed yet.
            clock->advance(kIpv6EgressProbeInterval - std::chrono::nanoseconds(1));
            co_await settle(*clock);
            EXPECT_FALSE(watch.available->load()) << "no probe before the tick";
            clock->advance(std::chrono::nanoseconds(1));
            co_await settle(*clock);
            EXPECT_TRUE(watch.available->load());

            // A tick without any change: the flag stays set, and the event list at the end must
            // not grow through it.
            clock->advance(kIpv6EgressProbeInterval);
            co_await settle(*clock);
            EXPECT_TRUE(watch.available->load());

            ip({"-6", "route", "del", "default"});
            clock->advance(kIpv6EgressProbeInterval);
            co_await settle(*clock);
            EXPECT_FALSE(watch.available->load());

            // The watch is asleep at this point, so the join returns only if cancellation wakes
            // it; the clock is not advanced again.
            shutdown.cancel();
            auto joined = co_await watch.task.join();
            co_return joined.has_value();
        }());
        EXPECT_TRUE(ended && *ended);
        EXPECT_EQ(sink.count(kLogTarget, "gateway IPv6 egress detected"), 1u);
        std::vector<std::string> changes;
        for (const auto& event : sink.events()) {
            if (event.message == "gateway IPv6 egress changed")
                changes.push_back(event.field("available").value_or(""));
        }
        // Three ticks found true, true and false, but only the changes are logged, so the second
        // one leaves no event.
        EXPECT_EQ(changes, (std::vector<std::string>{"true", "false"}));
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
