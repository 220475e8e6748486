// Relay exclusion rules added to active policy routing, inside an isolated
// host: the limit of 128, and a rule the kernel refuses, which must leave
// neither the exclusion set nor the journal claiming it.
#include "mesh_vpn/route/installer/relay_exclusions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native_home/linux/policy_support.hpp"
#include "support/isolated_host.hpp"

namespace korvane::mesh_vpn::route::installer {
namespace {

using native_home::linux::test::error_text;
using native_home::linux::test::kernel_dumps;
using platform::records::IpAddress;
using test_support::in_isolated_host;

// The destinations of the IPv4 rules at priority 9999.
std::set<std::string> exclusion_rules() {
    // Being a set, it counts distinct destinations, so its size can be compared with the number of
    // excluded relays.
    std::set<std::string> out;
    for (const auto& rule : nlohmann::json::parse(test_support::ip({"-j", "rule"})))
        if (rule.value("priority", 0) == 9999) out.insert(rule.value("dst", ""));
    return out;
}

// Reads the file at the journal's path instead of trusting the object in memory. An unreadable or
// absent record marks the test as failed and yields an empty list, so the caller can go on.
std::vector<IpAddress> recorded_relays(const native_home::linux::PolicyJournal& journal) {
    auto stored = native_home::linux::read_policy_journal(journal.path);
    EXPECT_TRUE(stored && stored->has_value());
    return stored && stored->has_value() ? (*stored)->relays : std::vector<IpAddress>{};
}

// The steps build on one another: 126 relays at the start, a refused request for three more, a
// half-successful one for two, and a repeat that reaches 128 exactly.
TEST(KernelPeerRelayExclusions, AreLimitedAndOwnedOnlyOnceTheKernelHasThem) {
    const auto skipped = in_isolated_host([] {
        const auto tun = native_home::linux::test::open_tunnel();
        auto opened = native_home::linux::open_policy_journal(native_home::linux::test::journal_folder());
        ASSERT_TRUE(opened);
        auto journal = std::make_shared<native_home::linux::PolicyJournal>(std::move(*opened));
        std::set<IpAddress> present;
        for (std::uint32_t i = 1; i <= 126; ++i)
            present.insert(IpAddress(asio::ip::address_v4(0x0a000000u + i)));
        auto state =
            native_home::linux::install_policy_routes(journal, native_home::linux::test::tunnel_index(), present);
        ASSERT_TRUE(state) << error_text(state.error());
        const auto a = asio::ip::make_address("198.51.100.1");
        const auto b = asio::ip::make_address("198.51.100.2");

        // 126 + 3 new: refused before anything changes.
        const auto before = kernel_dumps();
        // 126 + 3 is 129, one over the limit. The whole request is refused, although two of the
        // three would have fitted.
        auto refused = add_relay_exclusions(*state, {a, b, asio::ip::make_address("198.51.100.3")});
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()), "Home relay routing exclusions exceed their limit");
        EXPECT_EQ(kernel_dumps(), before);
        EXPECT_EQ(state->exclusions, present);

        // The kernel refuses b's rule: one like it exists already.
        test_support::ip({"rule", "add", "to", "198.51.100.2", "table", "main", "priority", "9999", "protocol", "242"});
        // a's rule goes in before b's is refused. The call fails, but a is not taken back out.
        auto failed = add_relay_exclusions(*state, {a, b});
        ASSERT_FALSE(failed);
        EXPECT_TRUE(state->exclusions.contains(a));
        EXPECT_FALSE(state->exclusions.contains(b));
        // The file must tell the same story as the set: a listed because its rule exists, b absent
        // because the existing rule for it was not added by this call.
        auto relays = recorded_relays(*journal);
        EXPECT_NE(std::find(relays.begin(), relays.end(), a), relays.end());
        EXPECT_EQ(std::find(relays.begin(), relays.end(), b), relays.end());
        // The 126 first exclusions, the one for a, and two rules that are not relay exclusions.
        EXPECT_EQ(state->rules.size(), 126u + 1u + 2u);

        // With the hand-made rule gone the same request can be repeated. a is already excluded and
        // counts once, so 126 + 2 is exactly 128, which is still allowed.
        test_support::ip({"rule", "del", "to", "198.51.100.2", "priority", "9999"});
        ASSERT_TRUE(add_relay_exclusions(*state, {a, b}));
        EXPECT_EQ(state->exclusions.size(), 128u);
        // The set in memory, the kernel's rules and the journal must agree on the number.
        EXPECT_EQ(exclusion_rules().size(), 128u);
        EXPECT_EQ(recorded_relays(*journal).size(), 128u);
        ASSERT_TRUE(native_home::linux::verify_policy_routes(*state));
        ASSERT_TRUE(native_home::linux::remove_policy_routes(*state));
        EXPECT_TRUE(exclusion_rules().empty());
    });
    // An ASSERT inside the lambda leaves only the lambda. A text in skipped is the reason why the
    // test could not run here.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::route::installer
