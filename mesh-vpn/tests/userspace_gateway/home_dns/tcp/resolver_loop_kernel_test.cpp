// The resolver loop against unbound as the home network's resolver, in the
// router namespace of an isolated host over a veth, over DNS over TCP.
#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/isolated_host.hpp"
#include "support/test_unbound.hpp"
#include "userspace_gateway/home_dns/tcp/resolver_rig.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {
namespace {

using namespace testing;

const tcpip::ip_wire::IpEndpoint kHomeResolver{tcpip::ip_wire::Ipv4Address(192, 0, 2, 1), 53};

TEST(KernelPeerHomeDnsResolver, UnboundAnswersOverOneConnectionAndItsEndFailsThePending) {
    // The body runs inside the isolated host, so a failed ASSERT leaves only this lambda. A
    // non-empty return value is the reason the host could not be had, and the test is then
    // skipped.
    const std::string unavailable = test_support::in_isolated_host([] {
        std::string why;
        // Nothing answers for dead.test: its queries stay with unbound.
        auto unbound = test_support::start_home_unbound(why, 10, "  local-zone: \"test.\" nodefault\n",
                                                        "forward-zone:\n"
                                                        "  name: \"dead.test.\"\n"
                                                        "  forward-addr: 192.0.2.99\n");
        ASSERT_TRUE(unbound) << why;
        ResolverRig rig;
        rig.start(HomeDnsResolverSet{{kHomeResolver}, false}, nullptr, true);
        rig.ask(dns_query(1, "nas.home.test"));
        rig.ask(dns_query(2, "nope.home.test"));
        const std::vector<Bytes> answers = rig.collect(2);
        ASSERT_EQ(answers.size(), 2u);
        for (const Bytes& answer : answers) {
            const auto parsed = dns::parse_dns_message(answer);
            ASSERT_TRUE(parsed);
            // Answers may come in either order, so each is judged by its ID: query 1 gets code 0
            // and one record, query 2 names nothing that exists and gets code 3 without records.
            EXPECT_EQ(dns::response_code(*parsed), answer_id(answer) == 1 ? 0 : 3);
            EXPECT_EQ(parsed->answer_count, answer_id(answer) == 1 ? 1 : 0);
        }
        rig.ask(dns_query(3, "www.dead.test"));
        rig.ask(dns_query(4, "ftp.dead.test"));
        // Both queries must still be pending when unbound goes away, or there would be nothing
        // left to fail.
        EXPECT_TRUE(rig.quiet());
        EXPECT_EQ(rig.upstream->generation, 1u) << "one connection for every query";
        // Destroying unbound ends its side of the TCP connection, which is the event under test.
        unbound.reset();
        const std::vector<Bytes> failed = rig.collect(2);
        ASSERT_EQ(failed.size(), 2u);
        EXPECT_TRUE(is_server_failure_for(failed[0], 3));
        EXPECT_TRUE(is_server_failure_for(failed[1], 4));
        const HomeDnsOutcome transport{std::nullopt, true, HomeDnsFailure::Transport};
        const std::vector<HomeDnsOutcome> recorded = rig.store->outcomes();
        // Entries 0 and 1 belong to the two answered queries, so the failures are at 2 and 3.
        ASSERT_EQ(recorded.size(), 4u);
        EXPECT_EQ(recorded[2], transport);
        EXPECT_EQ(recorded[3], transport);
        EXPECT_TRUE(rig.running()) << "a resolver's end does not end the client's connection";
        rig.close_input();
        EXPECT_EQ(rig.ended(), "ok");
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
