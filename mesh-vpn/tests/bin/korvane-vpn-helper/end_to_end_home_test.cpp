// korvane-vpn-helper as built, in the client host of the end-to-end rig:
// on a private system bus at its usual path with the stand-ins for logind
// and resolved, it serves korvane-host's client of the service (as nobody),
// activates a Home connection whose relay is the rig's relay host, carries
// an echo through the tunnel it hands over, and on Release brings the
// client host's links, routes, rules and nftables ruleset back to what
// they were.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../../../testbed/tests/support/rig_support.hpp"
#include "bin/korvane-vpn-helper/host_client.hpp"
#include "bin/korvane-vpn-helper/rig_helper.hpp"
#include "support/helper_protocol_fixtures.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn {
namespace {

namespace rig = testbed::rig;
using namespace std::chrono_literals;

home_helper::protocol::HomeActivation through_the_rigs_relay(std::string_view) {
    auto activation = test_support::home_internet();
    activation.relays = test_support::ips({rig::kRelayClientSide});
    return activation;
}

TEST(EndToEndHelper, ActivatesAndReleasesAHomeConnectionAndTheClientHostIsAsItWas) {
    if (const auto why = rig::Rig::unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto built = rig::Rig::start(rig::standard_topology(), testbed::test::fail_the_test());
    ASSERT_TRUE(built);
    rig::Host& client = built->host(rig::kClientHost);
    const auto before = client.network_state();
    ASSERT_TRUE(before) << before.error();

    // Declared after the rig, so that they go before it.
    const auto ready = test_support::HelperInRigHost::start(client);
    ASSERT_TRUE(ready);
    rig::Program* helper = &ready->program();
    std::unique_ptr<test_support::HostClient> caller;
    ASSERT_EQ(client.run([&] {
        caller = std::make_unique<test_support::HostClient>(test_support::kNobody, test_support::kHelperSocketPath,
                                                            through_the_rigs_relay);
    }),
              "");
    ASSERT_EQ(caller->ask("connect"), "ok");
    const std::string activated = caller->ask("activate internet");
    ASSERT_EQ(activated.rfind("activated korvane0 ", 0), 0u) << activated << "\n" << helper->log();

    // The relay stays reachable outside the tunnel, on the link to it.
    const auto relay_route = client.run_tool("/bin/ip", {"route", "show", std::string(rig::kRelayClientSide)});
    EXPECT_NE(relay_route.output.find("dev " + std::string(rig::kRelayHost) + " proto 242"), std::string::npos)
        << relay_route.output;
    const auto changed = client.network_state();
    ASSERT_TRUE(changed) << changed.error();
    const std::string changes = rig::describe_changes(*before, *changed);
    EXPECT_NE(changes.find("korvane0"), std::string::npos) << changes;
    EXPECT_NE(changes.find("table inet korvane-dns-"), std::string::npos) << changes;
    EXPECT_EQ(caller->ask("echo 10.77.0.200"), "ok");

    EXPECT_EQ(caller->ask("release"), "ok");
    std::string left;
    const bool back = test_support::wait_until(
        [&] {
            const auto now = client.network_state();
            left = now ? rig::describe_changes(*before, *now) : now.error();
            return left.empty();
        },
        10s);
    EXPECT_TRUE(back) << left;
    caller.reset();
    EXPECT_TRUE(helper->stop().process.clean()) << helper->log();
}

}  // namespace
}  // namespace korvane::mesh_vpn
