// Policy routing against the kernel, inside an isolated host with a TUN
// device and a veth to a router: installation with its checks, the table
// choice, real traffic, verification, ownership at removal, and recovery
// from the journal.
#include "mesh_vpn/native_home/linux/policy_routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native_home/linux/policy_support.hpp"
#include "support/isolated_host.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using platform::records::IpAddress;
using test::error_text;
using test_support::in_isolated_host;
using test_support::ip;
using test_support::ip_batch;

IpAddress address(const char* text) {
    return asio::ip::make_address(text);
}

const std::set<IpAddress> kRelays{address("192.0.2.1"), address("2001:db8::1")};

std::shared_ptr<PolicyJournal> open_journal() {
    auto journal = open_policy_journal(test::journal_folder());
    EXPECT_TRUE(journal) << error_text(journal.error());
    if (!journal) return nullptr;
    return std::make_shared<PolicyJournal>(std::move(*journal));
}

// The device named by `ip -j route get` for `destination`.
std::string route_device(const char* destination) {
    const auto json = nlohmann::json::parse(ip({"-j", "route", "get", destination}));
    return json.at(0).value("dev", "");
}

TEST(PolicyRoutePlan, RefusesRecordsOutOfRange) {
    struct Case {
        const char* name;
        std::uint8_t table;
        std::uint32_t index;
        std::size_t relays;
    };
    for (const auto& c : {Case{"table 63", 63, 3, 0}, Case{"table 200", 200, 3, 0}, Case{"index 0", 66, 0, 0},
                          Case{"129 relays", 66, 3, 129}}) {
        std::set<IpAddress> relays;
        for (std::uint32_t i = 0; i < c.relays; ++i)
            relays.insert(IpAddress(asio::ip::address_v4(0x0a000001u + i)));
        auto plan = plan_policy_routes(c.table, c.index, relays);
        ASSERT_FALSE(plan) << c.name;
        EXPECT_EQ(error_text(plan.error()), kInvalidPolicyRecordText) << c.name;
    }
    auto plan = plan_policy_routes(199, 3, {address("2001:db8::1"), address("198.51.100.2"), address("10.0.0.1")});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->rules.size(), 5u);
    EXPECT_EQ(plan->rules[0].destination, address("10.0.0.1"));
    EXPECT_EQ(plan->rules[2].destination, address("2001:db8::1"));
    EXPECT_EQ(plan->rules[3].priority, kCatchAllPriority);
}

TEST(KernelPeerPolicyRoutes, TheKernelDefaultRulesAreUnderstood) {
    const auto skipped = in_isolated_host([] {
        auto socket = open_route_socket();
        ASSERT_TRUE(socket);
        auto rules = dump_policy_rules(*socket);
        ASSERT_TRUE(rules);
        EXPECT_EQ(rules->size(), 5u);  // IPv6 has no table-253 rule
        for (const auto& rule : *rules)
            EXPECT_TRUE(classify_policy_rule(rule));
        EXPECT_TRUE(check_policy_routing_preflight());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerPolicyRoutes, InstallsIntoAFreeTableAndRoutesThroughTheTunnel) {
    const auto skipped = in_isolated_host([] {
        const auto tun = test::open_tunnel();
        ip_batch({"route add 198.18.0.0/24 dev kv0 table 64", "route add 198.18.1.0/24 dev kv0 table 65"});
        auto journal = open_journal();
        ASSERT_TRUE(journal);
        auto state = install_policy_routes(journal, test::tunnel_index(), kRelays);
        ASSERT_TRUE(state) << error_text(state.error());
        EXPECT_EQ(state->table, 66);
        auto record = read_policy_journal(journal->path);
        ASSERT_TRUE(record && record->has_value());
        EXPECT_EQ((*record)->routing_table, 66);
        EXPECT_EQ((*record)->interface_index, test::tunnel_index());
        EXPECT_EQ((*record)->relays, std::vector<IpAddress>(kRelays.begin(), kRelays.end()));

        EXPECT_TRUE(test::reaches_tunnel(tun.get(), "203.0.113.9"));
        EXPECT_EQ(route_device("203.0.113.9"), "korvane0");
        EXPECT_EQ(route_device("192.0.2.1"), "kv0");
        EXPECT_EQ(nlohmann::json::parse(ip({"-j", "-6", "route", "get", "2001:db8::1"})).at(0).value("dev", ""), "kv0");

        ASSERT_TRUE(remove_policy_routes(*state));
        EXPECT_TRUE(state->rules.empty() && state->routes.empty());
        EXPECT_TRUE(remove_policy_routes(*state));
        EXPECT_EQ(route_device("203.0.113.9"), "kv0");
        record = read_policy_journal(journal->path);
        ASSERT_TRUE(record && record->has_value());
        EXPECT_EQ((*record)->routing_table, 0);
        EXPECT_TRUE((*record)->relays.empty());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerPolicyRoutes, RefusesBeforeAnyChange) {
    const auto skipped = in_isolated_host([] {
        const auto tun = test::open_tunnel();
        // Another VPN's fwmark rule.
        ip({"rule", "add", "fwmark", "0x1", "table", "100", "pref", "500"});
        const auto before = test::kernel_dumps();
        auto journal = open_journal();
        ASSERT_TRUE(journal);
        auto state = install_policy_routes(journal, test::tunnel_index(), kRelays);
        ASSERT_FALSE(state);
        EXPECT_EQ(error_text(state.error()), kForeignPolicyRulesText);
        EXPECT_EQ(test::kernel_dumps(), before);
        EXPECT_FALSE(std::filesystem::exists(journal->path));

        // Every private table taken.
        ip({"rule", "del", "pref", "500"});
        std::vector<std::string> lines;
        for (int table = kFirstPrivateTable; table <= kLastPrivateTable; ++table)
            lines.push_back("route add 198.18.0.0/24 dev kv0 table " + std::to_string(table));
        ip_batch(lines);
        state = install_policy_routes(journal, test::tunnel_index(), kRelays);
        ASSERT_FALSE(state);
        EXPECT_EQ(error_text(state.error()), kNoUnusedPolicyTableText);
        EXPECT_FALSE(std::filesystem::exists(journal->path));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerPolicyRoutes, VerificationAndRemovalSeeChangesMadeByHand) {
    const auto skipped = in_isolated_host([] {
        const auto tun = test::open_tunnel();
        auto journal = open_journal();
        ASSERT_TRUE(journal);

        // Catch-all rules deleted: verification fails, removal counts them gone.
        auto state = install_policy_routes(journal, test::tunnel_index(), kRelays);
        ASSERT_TRUE(state) << error_text(state.error());
        ASSERT_TRUE(verify_policy_routes(*state));
        ip({"rule", "del", "pref", "10000"});
        ip({"-6", "rule", "del", "pref", "10000"});
        auto verified = verify_policy_routes(*state);
        ASSERT_FALSE(verified);
        EXPECT_EQ(error_text(verified.error()), kForeignPolicyRulesText);
        ASSERT_TRUE(remove_policy_routes(*state));

        // The IPv6 default route of the private table deleted.
        state = install_policy_routes(journal, test::tunnel_index(), kRelays);
        ASSERT_TRUE(state) << error_text(state.error());
        ip({"-6", "route", "del", "default", "table", std::to_string(state->table)});
        verified = verify_policy_routes(*state);
        ASSERT_FALSE(verified);
        EXPECT_EQ(error_text(verified.error()), kPolicyRoutesChangedText);
        ASSERT_TRUE(remove_policy_routes(*state));

        // A route of our protocol through another interface in the table.
        state = install_policy_routes(journal, test::tunnel_index(), kRelays);
        ASSERT_TRUE(state) << error_text(state.error());
        const auto table = std::to_string(state->table);
        ip({"route", "add", "198.18.5.0/24", "dev", "kv0", "table", table, "proto", "242"});
        const auto before = test::kernel_dumps();
        auto removed = remove_policy_routes(*state);
        ASSERT_FALSE(removed);
        EXPECT_EQ(error_text(removed.error()), kConflictingPolicyOwnershipText);
        EXPECT_EQ(test::kernel_dumps(), before);
        ip({"route", "del", "198.18.5.0/24", "table", table});
        ASSERT_TRUE(remove_policy_routes(*state));
        EXPECT_TRUE(check_policy_routing_preflight());
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerPolicyRoutes, RecoveryUndoesTheRecordedPolicyAndRemovesTheJournal) {
    const auto skipped = in_isolated_host([] {
        const auto tun = test::open_tunnel();
        const auto before = test::kernel_dumps();
        const auto folder = test::journal_folder();
        {
            auto journal = open_journal();
            ASSERT_TRUE(journal);
            auto state = install_policy_routes(journal, test::tunnel_index(), kRelays);
            ASSERT_TRUE(state) << error_text(state.error());
            // As if the service died: the state forgets without undoing.
            state->rules.clear();
            state->routes.clear();
        }
        ASSERT_NE(test::kernel_dumps(), before);

        // A recorded kind without an undo step keeps the journal.
        {
            auto journal = open_policy_journal(folder);
            ASSERT_TRUE(journal);
            journal->record = *read_policy_journal(journal->path).value();
            ASSERT_TRUE(update_policy_journal(*journal, [](NativePolicyRecord& r) { r.dns_guard = true; }));
        }
        auto recovered = recover_policy_journal(folder);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(error_text(recovered.error()), kUnrecoverableRecordText);
        EXPECT_EQ(test::kernel_dumps(), before);

        int guard_undone = 0;
        RecoverySteps steps;
        steps.dns_guard = [&](const NativePolicyRecord&) -> std::expected<void, errors::ServiceError> {
            ++guard_undone;
            return {};
        };
        ASSERT_TRUE(recover_and_check_policy_routing(folder, steps));
        EXPECT_EQ(guard_undone, 1);
        auto journal = open_policy_journal(folder);
        ASSERT_TRUE(journal);
        EXPECT_FALSE(std::filesystem::exists(journal->path));
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux
