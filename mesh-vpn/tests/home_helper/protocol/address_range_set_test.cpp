// Address range sets: the merge and boundary rules, a randomised comparison
// with a brute-force model over small prefixes of both families, and
// membership tests that allocate nothing.
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "../../../../bench/counting_allocations.hpp"
#include "support/ip_values.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper;
using namespace korvane::mesh_vpn::home_helper::protocol;
using korvane::test_support::ip;
using korvane::test_support::net;
using korvane::test_support::nets;
using u128 = unsigned __int128;

// The set's ranges as "family first-last" texts of their numbers.
std::vector<std::string> described(const AddressRangeSet& set) {
    // The casts keep only the low 64 bits of each 128-bit number, so these texts tell ranges apart
    // only while their numbers fit in 64 bits. The IPv6 rows below use small numbers such as
    // ::a00:0 for that reason.
    std::vector<std::string> out;
    for (const auto& range : set.ranges()) {
        out.push_back(std::string(range.v6 ? "v6 " : "v4 ") + std::to_string(static_cast<std::uint64_t>(range.first)) +
                      "-" + std::to_string(static_cast<std::uint64_t>(range.last)));
    }
    return out;
}

TEST(AddressRangeSet, MergesOnlyOverlappingRangesOfOneFamily) {
    const struct {
        std::string name;
        std::vector<IpNetwork> prefixes;
        std::vector<std::string> ranges;
    } rows[] = {
        {"10/8 swallows 10.1/16", nets({"10.1.0.0/16", "10.0.0.0/8"}), {"v4 167772160-184549375"}},
        {"adjacent /24s stay two",
         nets({"10.0.1.0/24", "10.0.0.0/24"}),
         {"v4 167772160-167772415", "v4 167772416-167772671"}},
        // ::a00:0/104 has the same numbers as 10.0.0.0/8.
        {"families never merge",
         nets({"::a00:0/104", "10.0.0.0/8"}),
         {"v4 167772160-184549375", "v6 167772160-184549375"}},
        {"duplicates merge", nets({"192.0.2.0/24", "192.0.2.0/24"}), {"v4 3221225984-3221226239"}},
        {"partial overlap extends",
         nets({"192.0.2.0/25", "192.0.2.64/26", "192.0.2.0/26"}),
         {"v4 3221225984-3221226111"}},
        {"empty", {}, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(described(range_set_from_prefixes(row.prefixes)), row.ranges) << row.name;

    // Ranges that overlap only partly merge to their union; touching ones stay apart.
    const AddressRange ranges[] = {{false, 20, 30}, {false, 5, 10}, {false, 25, 40}, {false, 11, 12}, {true, 0, 3}};
    // 20-30 and 25-40 become 20-40, while 5-10 and 11-12 share no number and remain two. The IPv6
    // range comes last although it has the smallest numbers, because the family is ordered before
    // the number.
    EXPECT_EQ(described(address_range_set(ranges)),
              (std::vector<std::string>{"v4 5-10", "v4 11-12", "v4 20-40", "v6 0-3"}));
    // The array forms build the same sets.
    EXPECT_EQ(described(range_set_from_prefixes(std::array<IpNetwork, 2>{net("10.0.0.0/8"), net("10.1.0.0/16")})),
              described(range_set_from_prefixes(nets({"10.0.0.0/8"}))));
}

TEST(AddressRangeSet, MembershipHoldsToTheLastAddressOfEachRange) {
    const auto set = range_set_from_prefixes(nets({"10.0.0.0/24", "192.0.2.8/29", "2001:db8::/127", "fd00::/8"}));
    const std::pair<std::string_view, bool> rows[] = {
        {"10.0.0.0", true},
        {"10.0.0.255", true},
        {"9.255.255.255", false},
        {"10.0.1.0", false},
        {"192.0.2.7", false},
        {"192.0.2.8", true},
        {"192.0.2.15", true},
        {"192.0.2.16", false},
        {"2001:db8::", true},
        {"2001:db8::1", true},
        {"2001:db8::2", false},
        {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fd00::", true},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe00::", false},
        // The IPv6 address with the numbers of 10.0.0.1.
        {"::a00:1", false},
    };
    for (const auto& [address, inside] : rows)
        EXPECT_EQ(range_set_contains(set, ip(address)), inside) << address;

    // A prefix of length 0 covers its whole family, and only it.
    const auto v4_all = range_set_from_prefixes(nets({"0.0.0.0/0"}));
    // Length 0 is the extreme case for computing the last address: all 32 or 128 bits are host
    // bits, and for IPv6 the number after the last one wraps to 0. Both ends are probed to catch
    // an empty or cut range.
    EXPECT_TRUE(range_set_contains(v4_all, ip("0.0.0.0")));
    EXPECT_TRUE(range_set_contains(v4_all, ip("255.255.255.255")));
    EXPECT_FALSE(range_set_contains(v4_all, ip("::")));
    const auto v6_all = range_set_from_prefixes(nets({"::/0"}));
    EXPECT_TRUE(range_set_contains(v6_all, ip("::")));
    EXPECT_TRUE(range_set_contains(v6_all, ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
    EXPECT_FALSE(range_set_contains(v6_all, ip("0.0.0.0")));

    EXPECT_FALSE(range_set_contains(AddressRangeSet(), ip("10.0.0.1")));
}

TEST(AddressRangeSet, OverlapOfNetworkLists) {
    // In the fourth row the overlapping pair, fd00::/8 and fd12::/16, is separated by an IPv4
    // prefix, so comparing only neighbours in input order would miss it. One prefix or none has
    // nothing to overlap with.
    const std::pair<std::vector<IpNetwork>, bool> rows[] = {
        {nets({"192.168.1.0/24", "192.168.0.0/16"}), true},
        {nets({"192.168.1.0/24", "192.168.2.0/24"}), false},
        {nets({"10.0.0.0/8", "fd00::/8"}), false},
        {nets({"fd00::/8", "10.0.0.0/8", "fd12::/16"}), true},
        {nets({"10.0.0.0/8"}), false},
        {{}, false},
    };
    for (const auto& [prefixes, overlapping] : rows)
        EXPECT_EQ(has_overlapping_networks(prefixes), overlapping) << ::testing::PrintToString(prefixes.size());
}

// Prefixes inside 192.0.2.0/26 and 2001:db8::/122, where every address can be
// enumerated, against sets of (family, number) pairs.
TEST(AddressRangeSet, AgreesWithABruteForceModel) {
    constexpr u128 kV4Base = 0xC0000200u;  // 192.0.2.0
    const u128 kV6Base = u128{0x20010db800000000u} << 64;
    constexpr unsigned kSpanBits = 6;
    // The fixed seed and the plain remainders, rather than a standard distribution, give the same
    // prefixes on each run and platform, so a reported round can be reproduced.
    std::mt19937_64 random(79);

    auto address_of = [&](bool v6, u128 value) {
        if (!v6) return IpAddress(asio::ip::address_v4(static_cast<std::uint32_t>(value)));
        asio::ip::address_v6::bytes_type bytes{};
        // Fills the address from its last byte upwards, taking the lowest eight bits of the number
        // each time, which puts it in network byte order.
        for (int i = 15; i >= 0; --i, value >>= 8)
            bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        return IpAddress(asio::ip::address_v6(bytes));
    };

    for (int round = 0; round < 400; ++round) {
        std::vector<IpNetwork> prefixes;
        std::set<std::pair<bool, u128>> model;
        bool model_overlap = false;
        std::set<std::pair<bool, u128>> seen_once;
        // Between 0 and 5 prefixes, so empty sets are compared with the model too.
        const int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            const bool v6 = random() % 2 == 1;
            const unsigned bits = v6 ? 128 : 32;
            const unsigned host_bits = static_cast<unsigned>(random() % (kSpanBits + 1));
            // Shifting right and back clears the host bits, so the prefix starts on its own
            // boundary: 45 with 3 host bits becomes 40 and covers 40 to 47. The block therefore
            // never leaves the 64-address span.
            const u128 low = (random() % (u128{1} << kSpanBits)) >> host_bits << host_bits;
            const u128 first = (v6 ? kV6Base : kV4Base) + low;
            prefixes.push_back(IpNetwork{address_of(v6, first), static_cast<std::uint8_t>(bits - host_bits)});
            for (u128 value = first; value < first + (u128{1} << host_bits); ++value) {
                // One prefix lists each of its addresses once, so a failed insert means that an
                // earlier prefix of this round already covers the address.
                if (!seen_once.insert({v6, value}).second) model_overlap = true;
                model.insert({v6, value});
            }
        }
        const auto set = range_set_from_prefixes(prefixes);
        EXPECT_EQ(has_overlapping_networks(prefixes), model_overlap) << "round " << round;

        // Sorted, one family after the other, no two ranges of a family sharing an address.
        const auto ranges = set.ranges();
        // Starting at 1 skips sets of fewer than two ranges. The strict comparison of last and
        // first still lets touching ranges stand side by side, as the merge rule requires.
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            const auto& a = ranges[i - 1];
            const auto& b = ranges[i];
            EXPECT_TRUE(a.v6 < b.v6 || (a.v6 == b.v6 && a.last < b.first)) << "round " << round;
        }
        // Every address of both spans and one beyond each end.
        for (bool v6 : {false, true}) {
            const u128 base = v6 ? kV6Base : kV4Base;
            for (u128 value = base - 1; value <= base + (u128{1} << kSpanBits); ++value) {
                // The assertion ends the test at the first mismatch and prints the offset in the
                // span, which is -1 for the address just before it.
                ASSERT_EQ(range_set_contains(set, address_of(v6, value)), model.contains({v6, value}))
                    << "round " << round << (v6 ? " v6 +" : " v4 +") << static_cast<int>(value - base);
            }
        }
    }
}

TEST(AddressRangeSet, MembershipTestsAllocateNothing) {
    std::vector<IpNetwork> prefixes;
    for (int i = 0; i < 200; ++i)
        prefixes.push_back(IpNetwork{asio::ip::address_v4(0x0A000000u + (static_cast<std::uint32_t>(i) << 8)), 24});
    prefixes.push_back(net("2001:db8::/32"));
    // Building the set must move the counter. Without this check, a counter that never moves would
    // satisfy the equality at the end.
    const auto building = g_allocations.load();
    const auto set = range_set_from_prefixes(prefixes);
    ASSERT_GT(g_allocations.load(), building) << "the counter sees this program's allocations";
    const auto copy = set;  // shares the ranges
    ASSERT_EQ(copy.ranges().data(), set.ranges().data());
    // The probes are parsed before the counter is read again, so their construction cannot be
    // counted as part of the lookups.
    const IpAddress probes[] = {ip("10.0.5.7"), ip("10.200.0.1"), ip("2001:db8::1"), ip("::1")};

    const auto before = g_allocations.load();
    std::size_t inside = 0;
    for (int i = 0; i < 1000; ++i) {
        for (const auto& probe : probes)
            inside += range_set_contains(copy, probe) ? 1 : 0;
    }
    EXPECT_EQ(g_allocations.load(), before);
    // The first and third probes are inside and the other two outside, which gives 2 hits in each
    // of 1000 passes. Checking the sum also keeps the lookups from being optimised away.
    EXPECT_EQ(inside, 2000u);
}

}  // namespace
