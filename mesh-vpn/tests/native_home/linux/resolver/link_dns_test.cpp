// The tunnel link's DNS in systemd-resolved against a stand-in resolvectl
// with per-link state (this machine has no systemd-resolved): the exact
// argument vectors of apply, verify and revert, the refusals of what is read
// back, the inventory without the Home link, and the reader of `resolvectl
// domain` output on fixture texts in the tool's layout.
#include "mesh_vpn/native_home/linux/resolver/link_dns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "support/read_file.hpp"
#include "support/temp_folder.hpp"

namespace korvane::mesh_vpn::native_home::linux::resolver {
namespace {

using errors::ServiceError;
using platform::records::IpAddress;
using platform::runtime::ManualClock;
using platform::runtime::Runtime;
using test_support::read_file;
using test_support::TempFolder;
using namespace std::chrono_literals;

const std::string kInventory = R"(Config("Cannot safely read the systemd-resolved DNS server inventory"))";
const std::string kNotRetained = R"(Config("systemd-resolved did not retain the admitted Home DNS policy"))";

std::vector<IpAddress> addresses(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> list;
    for (const char* text : texts)
        list.push_back(*platform::records::parse_ip_address(text));
    return list;
}

template <class T>
T run(platform::runtime::Task<T> task) {
    Runtime runtime(Runtime::current_thread());
    auto joined = runtime.block_on(std::move(task));
    return std::move(*joined);
}

std::string outcome(const std::expected<void, ServiceError>& result) {
    return result ? "ok" : errors::debug_form(result.error());
}

template <class T>
std::string outcome(const std::expected<T, ServiceError>& result) {
    return result ? "ok" : errors::debug_form(result.error());
}

// The stand-in in a folder of its own, with the other links' listings of a
// machine whose Ethernet link has the search domain corp.example and the
// routing domain ~lan.
struct StandIn {
    TempFolder folder;
    ResolverTool tool;

    StandIn() {
        const auto program = folder.path() / "resolvectl";
        std::filesystem::copy_file(std::string(KORVANE_TEST_DIR) + "/native_home/linux/resolver/resolvectl_stand_in.sh",
                                   program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        tool.program = program.string();
        folder.write("domain-listing", "Global:\nLink 2 (kv0): corp.example ~lan\nLink 3 (wlan0): ~corp.example\n");
        folder.write("dns-listing", "Global: 192.0.2.53\nLink 2 (kv0): 192.0.2.1 2001:db8::1%2\n");
    }

    void knob(const std::string& name) { folder.write(name, ""); }
    std::string calls() const { return read_file(folder.path() / "calls"); }
};

const std::string kApplyCalls =
    "domain\n"
    "dns 7 10.77.0.1 fd77::1\n"
    "dnsovertls 7 no\n"
    "llmnr 7 no\n"
    "mdns 7 no\n"
    "default-route 7 yes\n"
    "domain 7 ~. ~corp.example ~lan\n";
const std::string kVerifyCalls =
    "dns 7\n"
    "domain 7\n"
    "dnsovertls 7\n"
    "llmnr 7\n"
    "mdns 7\n"
    "default-route 7\n";

TEST(ResolvedLinkDns, AppliesVerifiesAndRevertsWithTheExactVectors) {
    StandIn stand_in;
    auto policy = run(apply_link_dns_policy(7, addresses({"10.77.0.1", "fd77::1"}), stand_in.tool));
    ASSERT_EQ(outcome(policy), "ok");
    EXPECT_EQ(policy->link, "7");
    const auto servers = addresses({"10.77.0.1", "fd77::1"});
    EXPECT_EQ(policy->servers, std::set<IpAddress>(servers.begin(), servers.end()));
    EXPECT_EQ(policy->domains, (std::set<std::string>{"~.", "~corp.example", "~lan"}));
    EXPECT_EQ(stand_in.calls(), kApplyCalls + kVerifyCalls + "flush-caches\n");

    // The other links keep their servers; the Home link's are left out.
    auto inventory = run(read_dns_server_inventory(7, stand_in.tool));
    ASSERT_EQ(outcome(inventory), "ok");
    EXPECT_EQ(*inventory, addresses({"192.0.2.1", "192.0.2.53", "2001:db8::1"}));
    auto everything = run(read_dns_server_inventory(std::nullopt, stand_in.tool));
    ASSERT_EQ(outcome(everything), "ok");
    EXPECT_EQ(everything->size(), 5u);

    std::filesystem::remove(stand_in.folder.path() / "calls");
    EXPECT_EQ(outcome(run(verify_resolved_policy(*policy, stand_in.tool))), "ok");
    EXPECT_EQ(outcome(run(revert_link_dns(7, stand_in.tool))), "ok");
    EXPECT_EQ(stand_in.calls(), kVerifyCalls + "revert 7\nflush-caches\n");
    EXPECT_EQ(outcome(run(verify_resolved_policy(*policy, stand_in.tool))), kNotRetained);
}

TEST(ResolvedLinkDns, AnEmptyServerListRunsNothing) {
    StandIn stand_in;
    EXPECT_EQ(outcome(run(apply_link_dns_policy(7, {}, stand_in.tool))),
              R"(Security("Home admission has no virtual DNS endpoint"))");
    EXPECT_FALSE(std::filesystem::exists(stand_in.folder.path() / "calls"));
}

struct ApplyRow {
    const char* name;
    const char* knob;
    std::string expected;
    std::string calls;  // what ran, when not every step
};

class ResolvedLinkDnsRefusal : public ::testing::TestWithParam<ApplyRow> {};

TEST_P(ResolvedLinkDnsRefusal, StopsAtTheFirstDifference) {
    StandIn stand_in;
    stand_in.knob(GetParam().knob);
    EXPECT_EQ(outcome(run(apply_link_dns_policy(7, addresses({"10.77.0.1", "fd77::1"}), stand_in.tool))),
              GetParam().expected);
    EXPECT_EQ(stand_in.calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResolvedLinkDnsRefusal,
    ::testing::Values(
        ApplyRow{"opportunistic_dns_over_tls", "opportunistic",
                 R"(Config("systemd-resolved did not retain Home dnsovertls policy"))",
                 kApplyCalls + "dns 7\ndomain 7\ndnsovertls 7\n"},
        ApplyRow{"extra_server", "extra-server", kNotRetained, kApplyCalls + "dns 7\n"},
        ApplyRow{"exit_1", "fail",
                 R"(Config("systemd-resolved rejected the Home DNS policy (exit status: 1); administrative DNS )"
                 R"(permission is required"))",
                 "domain\n"},
        ApplyRow{"output_65537_bytes", "flood", kInventory, "domain\n"},
        ApplyRow{"output_not_utf8", "not-utf8", kInventory, "domain\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvedLinkDns, ServersReadBackInAnotherOrderPass) {
    StandIn stand_in;
    ResolvedLinkPolicy policy{"7", {}, {"~."}};
    for (const auto& server : addresses({"fd77::1", "10.77.0.1"}))
        policy.servers.insert(server);
    stand_in.folder.write("link-7-dns", "fd77::1 10.77.0.1#home.example\n");
    stand_in.folder.write("link-7-domain", "~.\n");
    for (const auto& setting : kLinkSettings)
        stand_in.folder.write("link-7-" + std::string(setting.verb), std::string(setting.value) + "\n");
    EXPECT_EQ(outcome(run(verify_resolved_policy(policy, stand_in.tool))), "ok");
    policy.domains.insert("~lan");
    EXPECT_EQ(outcome(run(verify_resolved_policy(policy, stand_in.tool))), kNotRetained);
}

TEST(ResolvedLinkDns, ASilentToolMeetsTheDeadline) {
    StandIn stand_in;
    stand_in.knob("slow");
    auto clock = ManualClock::create();
    stand_in.tool.clock = clock;
    Runtime runtime(Runtime::multi_thread(1, "link-dns-test"));
    auto applying = runtime.spawn(revert_link_dns(7, stand_in.tool));
    for (int i = 0; i < 500 && (clock->sleepers() == 0 || stand_in.calls().empty()); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(clock->sleepers(), 1u);
    clock->advance(5s);
    auto joined = runtime.block_on(applying.join());
    ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ(outcome(**joined),
              R"(Config("systemd-resolved did not acknowledge the Home DNS policy before its deadline"))");
    EXPECT_EQ(stand_in.calls(), "revert 7\n");
}

// ---- The domain reader -------------------------------------------------------------

struct DomainRow {
    const char* name;
    std::string text;
    std::string expected;  // the domains joined by spaces, or the error
};

std::string domains_outcome(std::string_view text) {
    auto domains = parse_resolved_domains(text);
    if (!domains) return errors::debug_form(domains.error());
    std::string joined;
    for (const auto& domain : *domains)
        joined += (joined.empty() ? "" : " ") + domain;
    return joined;
}

std::string many_domains(int count) {
    std::string text = "Global:";
    for (int i = 0; i < count; ++i)
        text += " d" + std::to_string(i) + ".example";
    return text + "\n";
}

class ResolvedDomainReader : public ::testing::TestWithParam<DomainRow> {};

TEST_P(ResolvedDomainReader, ReadsRoutingDomainsOrRefuses) {
    EXPECT_EQ(domains_outcome(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResolvedDomainReader,
    ::testing::Values(DomainRow{"search_and_routing_collapse",
                                "Global: corp.example\r\nLink 2 (kv0): ~corp.example ~lan\n", "~corp.example ~lan"},
                      DomainRow{"blank_lines_skipped", "\n  \nGlobal:\nLink 3 (wlan0):\n", ""},
                      DomainRow{"link_line_without_separator", "Link 3 (wlan0)\n", kInventory},
                      DomainRow{"short_line", "Link\n", kInventory},
                      DomainRow{"unknown_line", "Domains: corp.example\n", kInventory},
                      DomainRow{"lone_tilde", "Global: ~\n", kInventory},
                      DomainRow{"name_of_253", "Global: " + std::string(253, 'a') + "\n", "~" + std::string(253, 'a')},
                      DomainRow{"name_of_254", "Global: ~" + std::string(254, 'a') + "\n", kInventory},
                      DomainRow{"asterisk", "Link 2 (kv0): *.corp.example\n", kInventory},
                      DomainRow{"root_and_underscore", "Global: ~. _tcp.corp-1.example\n", "~. ~_tcp.corp-1.example"},
                      DomainRow{"sixty_five_domains", many_domains(65), kInventory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolvedDomainReaderLimit, SixtyFourDomainsPass) {
    auto domains = parse_resolved_domains(many_domains(64));
    ASSERT_TRUE(domains);
    EXPECT_EQ(domains->size(), 64u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux::resolver
