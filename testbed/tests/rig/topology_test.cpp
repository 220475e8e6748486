// What the rig refuses to build, before it makes anything: each wrong
// declaration named in its failure.
#include "testbed/rig/topology.hpp"

#include <gtest/gtest.h>

#include "support/rig_support.hpp"
#include "testbed/rig/rig.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::testbed::rig {
namespace {

// One refused declaration. `name` becomes the suffix of the test's name, so it must be unique and
// hold only letters, digits and underscores; `said` is a fragment looked for inside the failure,
// not the whole of it.
struct Wrong {
    const char* name;
    Topology topology;
    const char* said;
};

// The valid base of each row. The rows change its first host, link or route by index, so its order
// matters, and it must itself pass the check or a row could be refused for something other than
// its own change.
Topology two_hosts() {
    return Topology{.hosts = {{.name = "a"}, {.name = "b"}},
                    .links = {{{"a", {"10.96.0.1/24"}}, {"b", {"10.96.0.2/24"}}}},
                    .routes = {{"a", "default", "10.96.0.2"}}};
}

std::vector<Wrong> wrong_topologies() {
    std::vector<Wrong> rows;
    // Each call starts from a fresh `two_hosts()`, so one row's fault never carries into the next.
    const auto changed = [&](const char* name, const char* said, auto change) {
        Topology topology = two_hosts();
        change(topology);
        rows.push_back(Wrong{name, std::move(topology), said});
    };
    changed("upper_case_name", "host name \"A\"", [](Topology& t) { t.hosts[0].name = "A"; });
    // Twenty characters, where Linux allows an interface name fifteen.
    changed("name_too_long", "host name \"a-very-long-hostname\"",
            [](Topology& t) { t.hosts[0].name = "a-very-long-hostname"; });
    changed("loopback_name", "host name \"lo\"", [](Topology& t) { t.hosts[0].name = "lo"; });
    changed("host_twice", "host b declared twice", [](Topology& t) { t.hosts.push_back({.name = "b"}); });
    changed("unknown_link_host", "unknown host \"c\"", [](Topology& t) { t.links[0].b.host = "c"; });
    changed("address_without_length", "address \"10.96.0.1\"",
            [](Topology& t) { t.links[0].a.addresses = {"10.96.0.1"}; });
    // An IPv6 prefix has at most 128 bits.
    changed("length_too_long", "address \"fd96::1/129\"",
            [](Topology& t) { t.links[0].a.addresses = {"fd96::1/129"}; });
    changed("link_to_itself", "a link from a to itself", [](Topology& t) { t.links[0].b.host = "a"; });
    // The base links a to b; this one is declared from b to a, so the pair must count as the same
    // in either order.
    changed("second_link", "a second link between b and a", [](Topology& t) {
        t.links.push_back({{"b", {}}, {"a", {}}});
    });
    changed("route_of_unknown_host", "a route of the unknown host \"c\"", [](Topology& t) { t.routes[0].host = "c"; });
    changed("bad_gateway", "gateway \"10.96.0.256\"", [](Topology& t) { t.routes[0].via = "10.96.0.256"; });
    changed("bad_destination", "destination \"somewhere\"", [](Topology& t) { t.routes[0].destination = "somewhere"; });
    return rows;
}

class WrongTopologies : public ::testing::TestWithParam<Wrong> {};

// Asks the check directly, then through `Rig::start`, which must return null and report exactly
// one failure. There is no skip for machines that cannot run a rig, so the refusal has to come
// before anything that needs one.
TEST_P(WrongTopologies, AreRefusedBeforeAnythingIsMadeWithWhatIsWrong) {
    const Wrong& row = GetParam();
    EXPECT_NE(check_topology(row.topology).find(row.said), std::string::npos) << check_topology(row.topology);
    test::KeptFailures failures;
    EXPECT_EQ(Rig::start(row.topology, failures.sink()), nullptr);
    ASSERT_EQ(failures.all().size(), 1u);
    EXPECT_NE(failures.all()[0].find(row.said), std::string::npos) << failures.all()[0];
}

INSTANTIATE_TEST_SUITE_P(Rows, WrongTopologies, ::testing::ValuesIn(wrong_topologies()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RigTopology, TheDeclarationsOfTheStandardHostsAndOfTheExamplesCanBeBuilt) {
    EXPECT_EQ(check_topology(two_hosts()), "");
    EXPECT_EQ(check_topology(standard_topology()), "");
    // Both address families on one link, with an IPv6 route whose gateway is b's end of it.
    Topology dual = two_hosts();
    dual.links[0].a.addresses.push_back("fd96::1/64");
    dual.links[0].b.addresses.push_back("fd96::2/64");
    dual.routes.push_back({"a", "fd97::/64", "fd96::2"});
    EXPECT_EQ(check_topology(dual), "");
}

}  // namespace
}  // namespace korvane::testbed::rig
