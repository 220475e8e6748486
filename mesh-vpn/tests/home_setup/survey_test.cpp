// The Home host's network survey, its inventory rules, the selected-interface
// check, the change socket and the multicast-DNS scope, against the kernel
// in network namespaces made for each test, with veth links of fixed
// hardware addresses (this kernel has no dummy links).
#include "mesh_vpn/home_setup/survey.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "support/private_network.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::home_setup;
using korvane::mesh_vpn::home::HardwareInterface;
using korvane::mesh_vpn::home::HostHomePolicy;
using korvane::platform::records::parse_ip_address;
using korvane::platform::records::parse_ip_network;
using korvane::platform::records::to_string;
using korvane::test_support::in_private_network;
using korvane::test_support::ip;
using korvane::test_support::ip_batch;
using korvane::test_support::TempFolder;
namespace runtime = korvane::platform::runtime;
using Kind = HomeInventoryError::Kind;

constexpr std::array<std::uint8_t, 6> kMac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
constexpr std::string_view kMacText = "02:00:5e:10:00:01";

// Resolver sources under a test folder: no busctl, no resolved file, and
// the given text as /etc/resolv.conf.
ResolverSources sources_with(const TempFolder& folder, std::string_view resolv_conf) {
    return ResolverSources{(folder.path() / "no-busctl").string(), folder.path() / "no-resolved",
                           folder.write("resolv.conf", resolv_conf)};
}

HostHomePolicy policy_for(std::string name, std::array<std::uint8_t, 6> mac, std::vector<std::string> networks) {
    HostHomePolicy policy;
    policy.display_name = "Home";
    policy.selected_interface = HardwareInterface{std::move(name), mac};
    for (const auto& network : networks)
        policy.approved_networks.push_back(*parse_ip_network(network));
    policy.strict_resolver = {*parse_ip_address("192.168.7.1"), 53};
    return policy;
}

std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& address : addresses)
        out.push_back(to_string(address));
    return out;
}

std::vector<std::string> texts(const std::vector<IpNetwork>& networks) {
    std::vector<std::string> out;
    for (const auto& network : networks)
        out.push_back(to_string(network));
    return out;
}

std::vector<std::string> texts(const std::vector<ResolverCandidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& candidate : candidates)
        out.push_back(to_string(candidate.address) + (candidate.link ? "@" + *candidate.link : "") + "/" +
                      std::to_string(static_cast<int>(candidate.source)));
    return out;
}

std::string nameservers(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "nameserver 192.168.60." + std::to_string(i) + "\n";
    return text;
}

// kd0 (kMac) and its peer kd9, both up, with no automatic IPv6 addresses.
std::vector<std::string> link_commands() {
    return {"link add kd0 address " + std::string(kMacText) + " type veth peer name kd9 address 02:00:5e:10:00:99",
            "link set dev kd0 addrgenmode none", "link set dev kd9 addrgenmode none", "link set kd0 up",
            "link set kd9 up"};
}

std::vector<std::string> address_commands(const std::string& device, const std::vector<std::string>& addresses) {
    std::vector<std::string> commands;
    for (const auto& address : addresses)
        commands.push_back("addr add " + address + " dev " + device +
                           (address.find(':') != std::string::npos ? " nodad" : ""));
    return commands;
}

std::vector<std::string> numbered(const std::string& prefix, int first, int last, const std::string& suffix) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back(prefix + std::to_string(i) + suffix);
    return out;
}

// Four addresses each under sixteen prefix lengths, and one more network:
// 65 networks from five addresses.
std::vector<std::string> sixty_five_networks() {
    std::vector<std::string> out;
    for (int base = 16; base < 20; ++base)
        for (int length = 16; length < 32; ++length)
            out.push_back("172." + std::to_string(base) + ".1.1/" + std::to_string(length));
    out.push_back("192.168.9.1/24");
    return out;
}

TEST(KernelPeerHomeSurvey, InventoryAndResolverRules) {
    struct Row {
        std::string name;
        std::vector<std::string> addresses;
        std::string resolv_conf;
        std::optional<Kind> error;
        std::vector<std::string> expect_addresses;
        std::vector<std::string> expect_networks;
        std::vector<std::string> expect_resolvers;
    };
    const std::vector<Row> rows = {
        {"loopback, IPv4 and IPv6 link-local only",
         {"127.0.0.1/8", "169.254.3.4/16", "fe80::1/64"},
         "",
         std::nullopt,
         {},
         {},
         {}},
        {"a /32 inside its /24",
         {"192.168.1.20/24", "192.168.1.21/32"},
         "",
         std::nullopt,
         {"192.168.1.20", "192.168.1.21"},
         {"192.168.1.0/24"},
         {}},
        {"33 addresses", numbered("192.168.50.", 1, 33, "/24"), "", Kind::AddressBoundExceeded, {}, {}, {}},
        {"65 networks", sixty_five_networks(), "", Kind::NetworkBoundExceeded, {}, {}, {}},
        {"unspecified and multicast resolvers",
         {},
         "nameserver 0.0.0.0\nnameserver 224.0.0.251\nnameserver ff02::fb\nnameserver ::\n",
         std::nullopt,
         {},
         {},
         {}},
        {"a duplicate resolver",
         {},
         "nameserver 192.168.60.1\nnameserver 192.168.60.1\nnameserver fd00::53\n",
         std::nullopt,
         {},
         {},
         {"192.168.60.1:53/2", "[fd00::53]:53/2"}},
        {"32 resolvers", {}, nameservers(32), std::nullopt, {}, {}, {}},
        {"the 33rd resolver", {}, nameservers(33), Kind::ResolverBoundExceeded, {}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto unavailable = in_private_network([&] {
            std::vector<std::string> commands = link_commands();
            const auto addresses = address_commands("kd0", row.addresses);
            commands.insert(commands.end(), addresses.begin(), addresses.end());
            ip_batch(commands);
            TempFolder folder;
            const auto survey = survey_home_network(sources_with(folder, row.resolv_conf));
            if (row.error) {
                ASSERT_FALSE(survey.has_value());
                EXPECT_EQ(survey.error().kind, *row.error) << to_string(survey.error());
                return;
            }
            ASSERT_TRUE(survey.has_value()) << to_string(survey.error());
            ASSERT_EQ(survey->inventory.size(), 2u);
            const auto& entry = survey->inventory.front();
            EXPECT_EQ(survey->inventory.back().name(), "kd9");
            EXPECT_EQ(entry.name(), "kd0");
            EXPECT_EQ(entry.index, ::if_nametoindex("kd0"));
            EXPECT_EQ(entry.identity,
                      (korvane::mesh_vpn::home::HomeInterfaceSelection{HardwareInterface{"kd0", kMac}}));
            EXPECT_EQ(texts(entry.addresses), row.expect_addresses);
            EXPECT_EQ(texts(entry.connected_networks), row.expect_networks);
            if (row.name == "32 resolvers") {
                EXPECT_EQ(survey->resolvers.size(), 32u);
            } else {
                EXPECT_EQ(texts(survey->resolvers), row.expect_resolvers);
            }
        });
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
}

// Checks the policy against an inventory read now.
std::optional<Kind> check(const HostHomePolicy& policy) {
    const auto inventory = read_home_inventory();
    if (!inventory) return inventory.error().kind;
    const auto selected = evaluate_selected_interface(policy, *inventory);
    if (!selected) return selected.error().kind;
    EXPECT_EQ((*selected)->name(), std::visit([](const auto& form) { return form.name; }, policy.selected_interface));
    return std::nullopt;
}

TEST(KernelPeerHomeSurvey, SelectedInterfaceFollowsKernelChanges) {
    const auto unavailable = in_private_network([] {
        auto commands = link_commands();
        commands.push_back("addr add 192.168.7.2/24 dev kd0");
        ip_batch(commands);
        const auto policy = policy_for("kd0", kMac, {"192.168.7.0/24"});
        EXPECT_EQ(check(policy), std::nullopt);

        // A network that is not approved.
        ip({"addr", "add", "192.168.8.2/24", "dev", "kd0"});
        EXPECT_EQ(check(policy), Kind::SelectedNetworksChanged);
        ip({"addr", "del", "192.168.8.2/24", "dev", "kd0"});

        // An approved network that is not connected yet, then connected.
        const auto two = policy_for("kd0", kMac, {"192.168.7.0/24", "192.168.9.0/24"});
        EXPECT_EQ(check(two), Kind::ApprovedNetworksPending);
        ip({"addr", "add", "192.168.9.2/24", "dev", "kd0"});
        EXPECT_EQ(check(two), std::nullopt);
        ip({"addr", "del", "192.168.9.2/24", "dev", "kd0"});

        // An IPv6 address still in duplicate address detection.
        const auto v6 = policy_for("kd0", kMac, {"192.168.7.0/24", "fd00:7::/64"});
        ip({"addr", "add", "fd00:7::2/64", "dev", "kd0"});
        EXPECT_EQ(check(v6), Kind::ApprovedNetworksPending);
        ip({"addr", "del", "fd00:7::2/64", "dev", "kd0"});

        // A policy that fails its own validation.
        auto invalid = policy;
        invalid.approved_networks.clear();
        const auto inventory = read_home_inventory();
        ASSERT_TRUE(inventory.has_value());
        const auto refused = evaluate_selected_interface(invalid, *inventory);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), "Home policy is invalid: Home policy requires an approved network");

        // The hardware address changed, then the link went away.
        ip({"link", "set", "kd0", "address", "02:00:5e:10:00:09"});
        EXPECT_EQ(check(policy), Kind::SelectedInterfaceChanged);
        ip({"link", "del", "kd0"});
        EXPECT_EQ(check(policy), Kind::SelectedInterfaceIneligible);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerHomeSurvey, ChangeSocketAndMulticastScope) {
    const auto unavailable = in_private_network([] {
        ip_batch({"link add kv0 address " + std::string(kMacText) + " type veth peer name kv1",
                  "link set kv1 address 02:00:5e:10:00:02", "link set dev kv0 addrgenmode none",
                  "link set dev kv1 addrgenmode none", "addr add 192.168.7.2/24 dev kv0", "link set kv0 up",
                  "link set kv1 up"});

        // The change socket itself: opening counts as a change, a quiet
        // queue as none, an added address as one.
        NetworkChangeState change;
        EXPECT_TRUE(poll_network_change(change));
        ASSERT_TRUE(change.socket);
        while (poll_network_change(change)) {
        }
        EXPECT_FALSE(poll_network_change(change));
        ip({"addr", "add", "192.168.7.3/24", "dev", "kv0"});
        EXPECT_TRUE(poll_network_change(change));
        EXPECT_FALSE(poll_network_change(change));

        TempFolder folder;
        HomeSetupState state(sources_with(folder, ""));
        const auto policy = policy_for("kv0", kMac, {"192.168.7.0/24"});
        runtime::Runtime rt(runtime::Runtime::current_thread());
        const auto scope = [&] {
            auto joined = rt.block_on(home_mdns_scope(state, policy));
            EXPECT_TRUE(joined.has_value());
            return std::move(*joined);
        };

        const auto first = scope();
        ASSERT_TRUE(first.has_value()) << to_string(first.error());
        EXPECT_EQ(first->index, ::if_nametoindex("kv0"));
        EXPECT_EQ(first->ipv4, asio::ip::make_address_v4("192.168.7.2"));
        EXPECT_EQ(first->ipv6, std::nullopt);
        EXPECT_TRUE(state.notifications_open());

        // A link-local address changes no connected network; the change
        // socket makes the next call see it. The kernel announces an IPv6
        // address from its address worker, after `ip` has returned, so the
        // test waits for the announcement on its own change socket (the
        // state's socket gets the same one).
        ip({"addr", "add", "fe80::5/64", "dev", "kv0", "nodad"});
        bool announced = false;
        for (int i = 0; i < 500 && !announced; ++i) {
            announced = poll_network_change(change);
            if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(announced);
        const auto second = scope();
        ASSERT_TRUE(second.has_value()) << to_string(second.error());
        EXPECT_EQ(second->ipv6, asio::ip::make_address_v6("fe80::5"));

        // Down (the peer's end down takes the carrier): absent from the scope.
        ip({"link", "set", "kv1", "down"});
        const auto down = scope();
        ASSERT_FALSE(down.has_value());
        EXPECT_EQ(down.error().kind, Kind::SelectedInterfaceIneligible);
        ip({"link", "set", "kv1", "up"});

        ip({"addr", "add", "192.168.70.2/24", "dev", "kv0"});
        const auto grown = scope();
        ASSERT_FALSE(grown.has_value());
        EXPECT_EQ(grown.error().kind, Kind::SelectedNetworksChanged);
        ip({"addr", "del", "192.168.70.2/24", "dev", "kv0"});

        ip({"link", "set", "kv0", "address", "02:00:5e:10:00:09"});
        const auto moved = scope();
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error().kind, Kind::SelectedInterfaceChanged);
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(KernelPeerHomeSurvey, SurveyUnderTheLockEvaluatesThePolicy) {
    const auto unavailable = in_private_network([] {
        auto commands = link_commands();
        commands.push_back("addr add 192.168.7.2/24 dev kd0");
        ip_batch(commands);
        TempFolder folder;
        HomeSetupState state(sources_with(folder, "nameserver 192.168.7.1\n"));
        runtime::Runtime rt(runtime::Runtime::multi_thread(2, "survey-test"));
        const auto good = *rt.block_on(survey_and_evaluate(state, policy_for("kd0", kMac, {"192.168.7.0/24"})));
        ASSERT_TRUE(good.has_value()) << to_string(good.error());
        EXPECT_EQ(texts(good->resolvers), std::vector<std::string>{"192.168.7.1:53/2"});
        const auto pending =
            *rt.block_on(survey_and_evaluate(state, policy_for("kd0", kMac, {"192.168.7.0/24", "192.168.9.0/24"})));
        ASSERT_FALSE(pending.has_value());
        EXPECT_EQ(pending.error().kind, Kind::ApprovedNetworksPending);
        const auto current =
            *rt.block_on(evaluate_current_inventory(state, policy_for("kd0", kMac, {"192.168.7.0/24"})));
        EXPECT_TRUE(current.has_value());
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

// A stand-in for busctl that checks its arguments and prints `json`, or
// exits with `status`.
std::string busctl_stand_in(const TempFolder& folder, const std::string& json, int status) {
    const auto path = folder.write(
        "busctl",
        "#!/bin/sh\n"
        "[ \"$*\" = '--json=short --timeout=2 get-property org.freedesktop.resolve1 /org/freedesktop/resolve1 "
        "org.freedesktop.resolve1.Manager DNS' ] || exit 9\n"
        "[ -z \"$HOME$USER$LANG\" ] || exit 8\n"
        "printf '%s' '" +
            json + "'\nexit " + std::to_string(status) + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

TEST(KernelPeerHomeSurvey, ResolvedLinkServersThroughBusctl) {
    const auto unavailable = in_private_network([] {
        ip_batch(link_commands());
        const auto index = std::to_string(::if_nametoindex("kd0"));
        // kd0's server, a global one (link 0), one of the loopback link (not
        // in the inventory), an entry of an unknown family.
        const std::string json = R"j({"type":"a(iiay)","data":[[)j" + index +
                                 R"j(,2,[192,168,7,1]],[0,2,[9,9,9,9]],)j" + R"j([1,2,[127,0,0,53]],[)j" + index +
                                 R"j(,99,[1,2]],[)j" + index + R"j(,10,[253,0,0,0,0,0,0,0,0,0,0,0,0,0,0,83]]]})j";
        struct Row {
            std::string name;
            std::string output;
            int status;
            std::vector<std::string> expect;
        };
        const std::vector<Row> rows = {
            {"servers", json, 0, {"192.168.7.1:53@kd0/0", "192.168.60.1:53/1", "[fd00::53]:53@kd0/0"}},
            {"failing busctl", json, 1, {"192.168.60.1:53/1"}},
            {"not JSON", "{\"data\":[", 0, {"192.168.60.1:53/1"}},
            {"wrong types", R"j({"data":[["2",2,[1,2,3,4]]]})j", 0, {"192.168.60.1:53/1"}},
            {"oversized", std::string(70000, ' ') + json, 0, {"192.168.60.1:53/1"}},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            TempFolder folder;
            const ResolverSources sources{busctl_stand_in(folder, row.output, row.status),
                                          folder.write("resolved", "nameserver 192.168.60.1\r\n"),
                                          folder.path() / "missing"};
            const auto survey = survey_home_network(sources);
            ASSERT_TRUE(survey.has_value()) << to_string(survey.error());
            EXPECT_EQ(texts(survey->resolvers), row.expect);
        }
    });
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
}

TEST(HomeResolverFiles, MissingDirectoryOversizedCrlfAndScoped) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path() / "directory");
    struct Row {
        std::string name;
        std::filesystem::path path;
        std::optional<Kind> error;
        std::vector<std::string> expect;
    };
    const std::vector<Row> rows = {
        {"missing", folder.path() / "missing", std::nullopt, {}},
        {"a directory in its place", folder.path() / "directory", std::nullopt, {}},
        {"65,537 bytes", folder.write("big", std::string(65537, '#')), Kind::ResolverBoundExceeded, {}},
        {"65,536 bytes",
         folder.write("full", "nameserver 192.168.60.2\n" + std::string(65536 - 24, '#')),
         std::nullopt,
         {"192.168.60.2:53/2"}},
        {"CRLF lines",
         folder.write("crlf", "search home\r\nnameserver 192.168.60.1\r\nnameserver fd00::1\r\n"),
         std::nullopt,
         {"192.168.60.1:53/2", "[fd00::1]:53/2"}},
        {"an IPv6 scope and a non-UTF-8 line",
         folder.write("scoped",
                      "nameserver fe80::1%kd0\nnameserver 192.168.60.\xff\nnameserver 192.168.60.3 \xff\n"
                      "nameserver 192.168.60.4\n"),
         std::nullopt,
         {"192.168.60.4:53/2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<ResolverCandidate> candidates;
        const auto added = add_resolver_file(candidates, row.path, ResolverSource::SystemResolvConf);
        if (row.error) {
            ASSERT_FALSE(added.has_value());
            EXPECT_EQ(added.error().kind, *row.error);
            continue;
        }
        ASSERT_TRUE(added.has_value()) << to_string(added.error());
        EXPECT_EQ(texts(candidates), row.expect);
    }
}

TEST(HomeResolverCandidates, DuplicatesByLinkAndOrder) {
    std::vector<ResolverCandidate> candidates;
    const auto add = [&](const char* address, ResolverSource source, std::optional<std::string_view> link) {
        ASSERT_TRUE(add_resolver_candidate(candidates, *parse_ip_address(address), source, link).has_value());
    };
    add("192.168.7.1", ResolverSource::ResolvedLink, "kd0");
    add("192.168.7.1", ResolverSource::ResolvedLink, "kd1");             // another link: kept
    add("192.168.7.1", ResolverSource::ResolvedLink, "kd0");             // same link: dropped
    add("192.168.7.1", ResolverSource::SystemResolvConf, std::nullopt);  // any link: dropped
    add("127.0.0.53", ResolverSource::ResolvedResolvConf, std::nullopt);
    add("::1", ResolverSource::ResolvedResolvConf, std::nullopt);
    sort_resolver_candidates(candidates);
    EXPECT_EQ(texts(candidates), (std::vector<std::string>{"127.0.0.53:53/1", "192.168.7.1:53@kd0/0",
                                                           "192.168.7.1:53@kd1/0", "[::1]:53/1"}));
    EXPECT_TRUE(candidates.front().loopback);
    EXPECT_TRUE(candidates.back().loopback);
    EXPECT_FALSE(candidates[1].loopback);
}

}  // namespace
