// Home network policy rules: building a policy from a Home host policy,
// the structural rules, the approved networks and the current network.
#include <gtest/gtest.h>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "support/ip_values.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::mesh_vpn::errors::to_string;
using korvane::mesh_vpn::home::HardwareInterface;
using korvane::mesh_vpn::home::HostHomePolicy;
namespace records = korvane::platform::records;
using korvane::test_support::ip;
using korvane::test_support::net;
using korvane::test_support::nets;
using korvane::test_support::sock;

// Passes hand-made policies and network inventories to the validators and compares the full error
// text, where an empty string stands for success. The cases mostly start from a valid baseline and
// depart from it in one respect, so the message shows which rule refused them. Host policies are
// checked on their own first, then turned into client policies by validate_home_policy, and those
// are held against the client's current network. Where an input breaks two rules, the expected
// text also fixes which one is reported.
template <class T>
std::string error_text(const std::expected<T, ServiceError>& result) {
    return result ? std::string() : to_string(result.error());
}

// The valid baseline: one approved /24 with the strict resolver inside it, internet forwarding
// allowed and a loopback resolver not accepted. Tests change a field of their own copy.
HostHomePolicy host_policy(std::vector<IpNetwork> approved = nets({"192.168.1.0/24"})) {
    return HostHomePolicy{"Home",
                          records::NonZeroU64{5},
                          HardwareInterface{"eth0", {2, 0, 0, 0, 0, 1}},
                          std::move(approved),
                          true,
                          sock("192.168.1.1:53"),
                          false};
}

// Fills the policy directly and skips validate_home_policy, so that combinations the builder would
// not produce can reach the structural rules. Fields not named here, such as the resolver, keep
// their defaults.
HomeNetworkPolicy policy(HomePolicyMode mode, HomeDnsKind dns, std::vector<IpNetwork> routes,
                         std::vector<IpAddress> endpoints, std::vector<IpNetwork> home = {}) {
    HomeNetworkPolicy p;
    // The routes sit behind a shared pointer to a constant list, which is why tests compare
    // `*routes` and replace the list as a whole.
    p.routes = std::make_shared<const std::vector<IpNetwork>>(std::move(routes));
    p.home_networks = std::move(home);
    p.virtual_dns_endpoints = std::move(endpoints);
    p.mode = mode;
    p.dns_kind = dns;
    return p;
}

// The order is part of the rule: the IPv4 endpoint comes first, and the same two addresses swapped
// are refused.
const std::vector<IpAddress> kEndpoints{ip("10.77.0.1"), ip("fd77:a4c1:5e29::1")};

TEST(RoutePolicy, StructuralRules) {
    using M = HomePolicyMode;
    using D = HomeDnsKind;
    // Strict DNS needs the home network plus a host route for each endpoint, /32 for the IPv4 one
    // and /128 for the IPv6 one.
    auto strict_routes = nets({"192.168.1.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"});
    EXPECT_EQ(error_text(validate_route_policy(policy(M::HomeOnly, D::Strict, strict_routes, kEndpoints))), "");
    // Only the IPv6 host route is left out; one missing route is enough for a refusal.
    EXPECT_EQ(error_text(validate_route_policy(
                  policy(M::HomeOnly, D::Strict, nets({"192.168.1.0/24", "10.77.0.1/32"}), kEndpoints))),
              "VPN protocol error: strict Home-only policy lacks virtual DNS host routes");
    EXPECT_EQ(error_text(validate_route_policy(policy(M::HomeOnly, D::CurrentNetwork, nets({"0.0.0.0/0"}), {}))),
              "VPN protocol error: Home-only policy cannot contain a default route");
    // The IPv6 default route is missing. The home network is given separately, so the scope is not
    // what fails.
    EXPECT_EQ(error_text(validate_route_policy(
                  policy(M::HomeInternet, D::Strict, nets({"0.0.0.0/0"}), kEndpoints, nets({"192.168.1.0/24"})))),
              "VPN protocol error: Home internet policy requires both default routes");
    // This policy names no home networks either, yet the mismatch of mode and DNS is what gets
    // reported.
    EXPECT_EQ(
        error_text(validate_route_policy(policy(M::HomeInternet, D::CurrentNetwork, nets({"0.0.0.0/0", "::/0"}), {}))),
        "VPN protocol error: Home mode and DNS policy are inconsistent");
    EXPECT_EQ(
        error_text(validate_route_policy(policy(M::HomeOnly, D::CurrentNetwork, nets({"192.168.1.0/24"}), kEndpoints))),
        "VPN protocol error: current-network DNS cannot have tunnel endpoints");
    EXPECT_EQ(error_text(
                  validate_route_policy(policy(M::HomeOnly, D::Strict, strict_routes, {kEndpoints[1], kEndpoints[0]}))),
              "VPN protocol error: Home virtual DNS endpoints are invalid");
    EXPECT_EQ(error_text(validate_route_policy(
                  policy(M::HomeOnly, D::CurrentNetwork, nets({"192.168.0.0/16", "192.168.1.0/24"}), {}))),
              "VPN protocol error: Home admitted routes contain overlapping routes");
    EXPECT_EQ(error_text(validate_route_policy(policy(M::HomeOnly, D::CurrentNetwork, nets({"192.168.1.1/24"}), {}))),
              "VPN protocol error: Home admitted routes contain a noncanonical route");
    EXPECT_EQ(error_text(validate_route_policy(policy(M::HomeOnly, D::CurrentNetwork, {}, {}))),
              "VPN protocol error: Home-only policy requires a bounded home scope");
    // Separate home networks belong to internet mode, where the routes are the two default ones
    // and no longer say what the home is.
    EXPECT_EQ(error_text(validate_route_policy(
                  policy(M::HomeOnly, D::CurrentNetwork, nets({"192.168.1.0/24"}), {}, nets({"10.1.0.0/16"})))),
              "VPN protocol error: Home-only policy cannot carry separate home networks");
}

TEST(RoutePolicy, HomeInternetScopeIsBounded) {
    std::vector<IpNetwork> home;
    for (int i = 0; i < 63; ++i)
        home.push_back(net("10." + std::to_string(i) + ".0.0/16"));
    auto p = policy(HomePolicyMode::HomeInternet, HomeDnsKind::Strict, nets({"0.0.0.0/0", "::/0"}), kEndpoints, home);
    EXPECT_EQ(error_text(validate_route_policy(p)),
              "VPN protocol error: Home internet policy requires a bounded home scope");
    // With one fewer, 62 networks are accepted, so the bound lies between 62 and 63. Together they
    // hold 62 x 65,536 = 4,063,232 addresses, well under the 16,777,216 of a single /8.
    home.pop_back();
    p.home_networks = home;
    EXPECT_EQ(error_text(validate_route_policy(p)), "");
    p.home_networks = nets({"10.77.0.0/16"});
    EXPECT_EQ(error_text(validate_route_policy(p)),
              "VPN protocol error: Home internet scope overlaps reserved address space");
    // Width is judged over the whole set: two /8 networks hold twice the addresses of one, though
    // a single /8 is not too wide.
    p.home_networks = nets({"11.0.0.0/8", "12.0.0.0/8"});
    EXPECT_EQ(error_text(validate_route_policy(p)),
              "VPN protocol error: Home internet scope is wider than a home network");
}

TEST(ApprovedNetworks, EachAndTogether) {
    // 10.0.0.0/8 would hold the tunnel network; a /8 elsewhere is a home.
    EXPECT_EQ(error_text(validate_approved_network(net("11.0.0.0/8"))), "");
    // One bit shorter than the /8 accepted just before, so this pair marks the IPv4 width limit.
    EXPECT_EQ(error_text(validate_approved_network(net("12.0.0.0/7"))),
              "configuration error: Home approved network is wider than a home network");
    EXPECT_EQ(error_text(validate_approved_network(net("10.0.0.0/8"))),
              "configuration error: Home approved network overlaps the VPN address space");
    // Link-local space is reserved and has its own message, apart from the one for the VPN's
    // range.
    EXPECT_EQ(error_text(validate_approved_network(net("169.254.10.0/24"))),
              "configuration error: Home approved network overlaps reserved address space");
    // The reverse of the case above: here the network lies inside the tunnel's range instead of
    // around it.
    EXPECT_EQ(error_text(validate_approved_network(net("10.77.0.0/25"))),
              "configuration error: Home approved network overlaps the VPN address space");
    // This network would also cover the tunnel's range, but the stray host bit is reported
    // instead.
    EXPECT_EQ(error_text(validate_approved_network(net("10.0.0.1/8"))),
              "configuration error: Home approved network is not a canonical bounded route");
    // 2001:db8::/31 is canonical, since the bit it leaves out is zero, so width alone refuses it.
    // The /32 that follows is the widest IPv6 network accepted here.
    EXPECT_EQ(error_text(validate_approved_network(net("2001:db8::/31"))),
              "configuration error: Home approved network is wider than a home network");
    EXPECT_EQ(error_text(validate_approved_network(net("2001:db8::/32"))), "");

    EXPECT_EQ(error_text(validate_approved_networks(host_policy(nets({"11.0.0.0/8"})))), "");
    // Each passes by itself; the plural in the message marks the limit on the set.
    EXPECT_EQ(error_text(validate_approved_networks(host_policy(nets({"11.0.0.0/8", "12.0.0.0/8"})))),
              "configuration error: Home approved networks are wider than a home network");
    EXPECT_EQ(error_text(validate_approved_networks(host_policy({}))),
              "configuration error: Home policy requires an approved network");
    // Two sizes added up would also exceed one /8, but the overlap is reported.
    EXPECT_EQ(error_text(validate_approved_networks(host_policy(nets({"11.0.0.0/8", "11.1.0.0/16"})))),
              "VPN protocol error: Home approved networks contain overlapping routes");
    auto named = host_policy();
    // One byte over the limit of 48.
    named.display_name = std::string(49, 'n');
    EXPECT_EQ(error_text(validate_approved_networks(named)), "configuration error: Home display name is invalid");
    // Letters outside ASCII are allowed; this name takes five bytes.
    named.display_name = "Caf\u00e9";
    EXPECT_EQ(error_text(validate_approved_networks(named)), "");
    // The bound counts bytes: 24 two-byte characters fit, 25 do not.
    const std::vector<std::pair<std::string, bool>> names = {
        {"", false},
        {std::string(48, 'n'), true},
        {[] {
             // 24 x 2 = 48 bytes, exactly at the limit. A bound on characters would not tell this
             // name from the next.
             std::string t;
             for (int i = 0; i < 24; ++i)
                 t += "\u00e9";
             return t;
         }(),
         true},
        {[] {
             // 25 x 2 = 50 bytes, refused although it has only 25 characters.
             std::string t;
             for (int i = 0; i < 25; ++i)
                 t += "\u00e9";
             return t;
         }(),
         false},
        {"Home\tNet", false},
        {"Home\u0085", false},
        {"Home\x7f", false},
        {"Home\xff", false},
        {" Home ", true},
    };
    // The refused names near the end hold a tab, the control character U+0085, a DEL and a byte
    // that is not valid UTF-8. Spaces at the ends are accepted and need not be trimmed.
    for (const auto& [name, accepted] : names) {
        named.display_name = name;
        EXPECT_EQ(error_text(validate_approved_networks(named)).empty(), accepted) << name;
    }
}

TEST(ApprovedNetworks, ResolverScope) {
    // Starts from the baseline each time, so only the resolver and the loopback consent differ
    // between the cases.
    auto with_resolver = [](std::string_view resolver, bool loopback) {
        auto p = host_policy();
        p.strict_resolver = sock(resolver);
        p.loopback_resolver_explicitly_accepted = loopback;
        return error_text(validate_approved_networks(p));
    };
    const std::string refused = "configuration error: Home resolver address requires explicit valid scope";
    // The same address with and without consent: a loopback resolver is refused only for want of
    // the explicit flag.
    EXPECT_EQ(with_resolver("127.0.0.53:53", false), refused);
    EXPECT_EQ(with_resolver("127.0.0.53:53", true), "");
    EXPECT_EQ(with_resolver("[::1]:53", true), "");
    // The address is the baseline's accepted one, so port 0 is what fails. The flag is set here
    // and below to show that it admits loopback and nothing else: multicast and the unspecified
    // address stay refused.
    EXPECT_EQ(with_resolver("192.168.1.1:0", true), refused);
    EXPECT_EQ(with_resolver("224.0.0.251:53", true), refused);
    EXPECT_EQ(with_resolver("[::]:53", true), refused);
}

TEST(HomePolicy, BuiltFromTheHostPolicy) {
    auto strict = validate_home_policy(host_policy(), HomePolicyMode::HomeOnly, true, {}, true);
    ASSERT_TRUE(strict.has_value()) << to_string(strict.error());
    // The comparison includes order: approved networks first, then the host routes in the order of
    // the endpoints.
    EXPECT_EQ(*strict->routes, nets({"192.168.1.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}));
    EXPECT_EQ(strict->virtual_dns_endpoints, kEndpoints);
    EXPECT_EQ(strict->dns_kind, HomeDnsKind::Strict);
    // The 5 given in the host policy is carried over unchanged.
    EXPECT_EQ(strict->policy_generation, 5u);
    // std::get throws if the variant holds another kind of resolver, so this also checks which
    // kind was chosen.
    EXPECT_EQ(std::get<StrictResolver>(strict->resolver), (StrictResolver{sock("192.168.1.1:53"), true}));
    EXPECT_TRUE(routes_contain(*strict, ip("192.168.1.77")));
    EXPECT_FALSE(routes_contain(*strict, ip("192.168.2.1")));

    // Without strict DNS a Home-only policy leaves name lookups to the current network, so it has
    // no virtual endpoints and no host routes for them.
    auto current = validate_home_policy(host_policy(), HomePolicyMode::HomeOnly, false, {}, false);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->dns_kind, HomeDnsKind::CurrentNetwork);
    EXPECT_TRUE(current->virtual_dns_endpoints.empty());
    EXPECT_EQ(*current->routes, nets({"192.168.1.0/24"}));

    auto internet =
        validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, false, {sock("9.9.9.9:53")}, false);
    ASSERT_TRUE(internet.has_value());
    // The approved networks do not become routes in this mode: the two default routes take their
    // place and the networks move to home_networks.
    EXPECT_EQ(*internet->routes, nets({"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(internet->home_networks, nets({"192.168.1.0/24"}));
    EXPECT_EQ(internet->dns_kind, HomeDnsKind::HomeWithFallback);

    auto no_internet = host_policy();
    no_internet.allow_home_internet = false;
    // Strict DNS is asked for so that the empty fallback list is not a second reason to refuse.
    EXPECT_EQ(error_text(validate_home_policy(no_internet, HomePolicyMode::HomeInternet, true, {}, false)),
              "VPN protocol error: Home host does not allow internet forwarding");
    // All 65 entries are the same address, yet the size of the set is reported and not the
    // duplicates.
    std::vector<SocketAddress> many(65, sock("9.9.9.9:53"));
    EXPECT_EQ(error_text(validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, false, many, false)),
              "VPN protocol error: Home fallback DNS resolver set is invalid");
    // An empty set gives the same message as an oversized one: internet mode without strict DNS
    // needs at least one fallback.
    EXPECT_EQ(error_text(validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, false, {}, false)),
              "VPN protocol error: Home fallback DNS resolver set is invalid");
    EXPECT_EQ(error_text(validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, false,
                                              {sock("9.9.9.9:53"), sock("9.9.9.9:53")}, false)),
              "VPN protocol error: Home fallback DNS resolvers contain duplicates");
    // Fallback resolvers are held to the same scope rule as the host's own resolver.
    EXPECT_EQ(error_text(validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, false,
                                              {sock("224.0.0.251:53")}, false)),
              "configuration error: Home resolver address requires explicit valid scope");
}

TEST(CurrentNetwork, OnlyARouteOverlapCountsAsNetworkOverlap) {
    // value() throws if the policy could not be built, so a broken baseline stops the test here
    // and does not pass as a result.
    const auto home_only = validate_home_policy(host_policy(), HomePolicyMode::HomeOnly, true, {}, false).value();
    const auto internet = validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, true, {}, false).value();
    // The four lists are the current networks, the addresses of their DNS servers, and two lists
    // whose addresses are both protected as transport endpoints.
    const CurrentNetworkInventory same_lan{nets({"192.168.1.0/24"}), {}, {}, {}};
    const CurrentNetworkInventory other_lan{nets({"172.16.4.0/24"}), {}, {}, {}};
    const struct {
        const char* what;
        bool skip;
        const HomeNetworkPolicy* policy;
        CurrentNetworkInventory inventory;
        // True only when the overlap of routes is the reason for refusal. A policy that passes and
        // one refused for something else both give false, so false does not mean accepted.
        bool only_overlap;
    } rows[] = {
        {"route overlaps the current network", false, &home_only, same_lan, true},
        {"the same with the check skipped", true, &home_only, same_lan, false},
        {"passes the check", false, &home_only, other_lan, false},
        {"internet mode carries no Home routes to compare", false, &internet, same_lan, false},
        {"route captures a protected transport endpoint", false, &home_only, {{}, {}, {}, {ip("192.168.1.9")}}, false},
        {"current network overlaps the tunnel space", false, &home_only, {nets({"10.77.0.0/16"}), {}, {}, {}}, false},
        {"current networks are malformed", false, &home_only, {nets({"0.0.0.0/0"}), {}, {}, {}}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_only_network_overlap(row.skip, *row.policy, row.inventory), row.only_overlap) << row.what;
}

TEST(CurrentNetwork, PolicyAgainstTheClientsNetwork) {
    auto home_only = validate_home_policy(host_policy(), HomePolicyMode::HomeOnly, true, {}, false).value();
    auto internet = validate_home_policy(host_policy(), HomePolicyMode::HomeInternet, true, {}, false).value();
    CurrentNetworkInventory same_lan{nets({"192.168.1.0/24"}), {}, {}, {}};
    auto overlap = check_routes_against_current_network(home_only, same_lan);
    ASSERT_FALSE(overlap.has_value());
    // This refusal has a type of its own, so it can be recognised without comparing text.
    EXPECT_TRUE(overlap.error().is<ServiceError::HomeRouteOverlap>());
    // The same network is fine in internet mode, because the home networks are not among the
    // routes compared.
    EXPECT_EQ(error_text(check_routes_against_current_network(internet, same_lan)), "");

    // Valid, separate /24 networks away from both the home network and the tunnel, so only their
    // number is at fault.
    std::vector<IpNetwork> too_many;
    for (int i = 0; i < 65; ++i)
        too_many.push_back(net("172.16." + std::to_string(i) + ".0/24"));
    EXPECT_EQ(error_text(check_routes_against_current_network(home_only, {too_many, {}, {}, {}})),
              "VPN protocol error: current networks exceed the route limit");
    // The inventory may hold bounded networks only; a default route would overlap everything.
    EXPECT_EQ(error_text(check_routes_against_current_network(home_only, {nets({"0.0.0.0/0"}), {}, {}, {}})),
              "VPN protocol error: current networks contain a noncanonical or default route");
    EXPECT_EQ(error_text(check_routes_against_current_network(home_only, {nets({"10.77.0.0/16"}), {}, {}, {}})),
              "VPN protocol error: current network overlaps the Home tunnel address space");
    EXPECT_EQ(error_text(check_routes_against_current_network(home_only, {{}, {ip("10.77.0.1")}, {}, {}})),
              "VPN protocol error: Home virtual DNS endpoint collides with a current endpoint");
    EXPECT_EQ(error_text(check_routes_against_current_network(home_only, {{}, {}, {ip("192.168.1.9")}, {}})),
              "VPN protocol error: Home route captures a protected transport endpoint");
    // Built without strict DNS, so this policy relies on the current network's servers and its
    // Home route must not cover one of them.
    auto current_dns = validate_home_policy(host_policy(), HomePolicyMode::HomeOnly, false, {}, false).value();
    EXPECT_EQ(error_text(check_routes_against_current_network(current_dns, {{}, {ip("192.168.1.1")}, {}, {}})),
              "VPN protocol error: Home route captures a current-network DNS server");

    // Takes the host policy itself, before a mode is chosen, so internet mode offers no way round
    // the overlap. The refusals are configuration errors here.
    EXPECT_EQ(error_text(check_approved_networks_against_current_network(host_policy(), same_lan)),
              "configuration error: Home approved network overlaps the client's current network");
    EXPECT_EQ(
        error_text(check_approved_networks_against_current_network(host_policy(), {{}, {}, {}, {ip("192.168.1.5")}})),
        "configuration error: Home approved network contains a protected transport endpoint");
}

TEST(AddressSpaces, ReservedOrTunnel) {
    // Inside and just outside both ends of each range; the IPv4 forms of
    // IPv6 addresses are not IPv4 addresses here.
    for (auto text : {"0.0.0.0", "0.255.255.255", "127.0.0.0", "127.255.255.255", "169.254.0.0", "169.254.255.255",
                      "224.0.0.0", "255.255.255.255", "10.77.0.0", "10.77.0.255", "::", "::1", "fe80::",
                      "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                      "fd77:a4c1:5e29::", "fd77:a4c1:5e29:0:ffff:ffff:ffff:ffff"}) {
        EXPECT_TRUE(is_reserved_or_tunnel_address(ip(text))) << text;
    }
    for (auto text : {"1.0.0.0", "126.255.255.255", "128.0.0.0", "169.253.255.255", "169.255.0.0", "223.255.255.255",
                      "10.76.255.255", "10.77.1.0", "::2", "::127.0.0.1", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                      "fec0::", "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fd77:a4c1:5e28:ffff:ffff:ffff:ffff:ffff",
                      "fd77:a4c1:5e29:1::", "2001:db8::1"}) {
        EXPECT_FALSE(is_reserved_or_tunnel_address(ip(text))) << text;
    }
}

TEST(AddressSpaces, AddressValueReadsTheAddressInNetworkOrder) {
    using u128 = unsigned __int128;
    // Byte by byte, 192, 168, 1 and 10 are C0, A8, 01 and 0A. An IPv4 address fills only the low
    // 32 bits.
    EXPECT_TRUE(address_value(ip("192.168.1.10")) == u128{0xC0A8010A});
    // The mapped form keeps its FFFF prefix, so its value differs from that of the plain IPv4
    // address.
    EXPECT_TRUE(address_value(ip("::ffff:192.168.1.10")) == u128{0xFFFFC0A8010A});
    // C++ has no 128-bit literals, so the upper half is shifted into place and the lower half,
    // 0008:0001 at its end, is added with an or.
    EXPECT_TRUE(address_value(ip("2001:db8::8:1")) == ((u128{0x20010DB800000000} << 64) | 0x0000000000080001));
    // All bits set but the lowest, which shows that the full width is read and the last byte is
    // the least significant.
    EXPECT_TRUE(address_value(ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe")) == ~u128{1});
}

}  // namespace
