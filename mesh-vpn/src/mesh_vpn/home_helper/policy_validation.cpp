/*
 * Decides which Home network policies are acceptable, and builds them from a host's settings.
 * Prefixes become inclusive number ranges, on which overlap, containment and size are plain
 * comparisons. validate_home_policy checks the host's approved networks, assembles mode, DNS and
 * routes, and runs the result through validate_route_policy, which also judges finished policies
 * on their own. The checks against the client's current network are separate, since they need an
 * inventory. The only shared state is a set of constant tables built on first use.
 */
#include "mesh_vpn/home_helper/policy_validation.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_values.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"

namespace korvane::mesh_vpn::home_helper {

using errors::config_error;
using errors::protocol_error;

namespace {

using u128 = unsigned __int128;
using errors::ServiceError;

// The limits belong together: 62 approved networks plus the two virtual DNS host routes that
// validate_home_policy appends make exactly 64 routes. Raising the scope limit alone would let
// valid settings produce a policy that is refused.
constexpr std::size_t kRouteLimit = 64;
constexpr std::size_t kScopeLimit = 62;
constexpr std::size_t kFallbackResolverLimit = 64;
// The size of one IPv4 /8, 16,777,216 addresses; the IPv6 limit below is the size of one /32.
constexpr u128 kHomeV4Addresses = u128{1} << 24;
constexpr u128 kHomeV6Addresses = u128{1} << 96;

unsigned address_bits(const IpNetwork& prefix) {
    return prefix.address.is_v4() ? 32 : 128;
}

// Bits of the host part: all ones below the prefix length.
u128 host_mask(const IpNetwork& prefix) {
    // The prefix length must not exceed the address width, or this unsigned subtraction wraps. A
    // /24 in IPv4 leaves 8 host bits and gives the mask 255.
    unsigned host_bits = address_bits(prefix) - prefix.prefix_length;
    // Shifting a 128-bit number by 128 is undefined, so ::/0 gets its all-ones mask without a
    // shift.
    return host_bits >= 128 ? std::numeric_limits<u128>::max() : (u128{1} << host_bits) - 1;
}

bool is_canonical(const IpNetwork& prefix) {
    return prefix.prefix_length <= address_bits(prefix) && (address_value(prefix.address) & host_mask(prefix)) == 0;
}

IpNetwork parse_prefix(std::string_view text) {
    // Meant for the constant texts of this program: value() throws when the text does not parse,
    // so input from outside must not come through here.
    return platform::records::parse_ip_network(text).value();
}
IpAddress parse_address(std::string_view text) {
    return platform::records::parse_ip_address(text).value();
}

std::vector<AddressRange> ranges(std::initializer_list<std::string_view> prefixes) {
    std::vector<AddressRange> out;
    for (auto text : prefixes)
        out.push_back(range_of(parse_prefix(text)));
    std::sort(out.begin(), out.end(), [](const AddressRange& a, const AddressRange& b) {
        return std::tie(a.v6, a.first) < std::tie(b.v6, b.first);
    });
    return out;
}

// Built once on first use; function-local statics are initialised under
// the language's one-time guard and read without locks afterwards.
const std::vector<AddressRange>& reserved_space() {
    static const auto space = ranges({"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "240.0.0.0/4",
                                      "::/128", "::1/128", "fe80::/10", "ff00::/8"});
    return space;
}

const std::vector<AddressRange>& vpn_space() {
    static const auto space = ranges({tun::kTunnelNetworkV4, tun::kTunnelNetworkV6});
    return space;
}

// Both spaces split by family and ordered by first address, for the
// per-packet test of one address: IPv4 as 32-bit numbers, so that the
// common case compares machine words.
struct FamilySpaces {
    // Both ends of a pair are inclusive, as in AddressRange.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> v4;
    std::vector<std::pair<u128, u128>> v6;
};

const FamilySpaces& reserved_or_tunnel_spaces() {
    static const FamilySpaces spaces = [] {
        FamilySpaces out;
        for (const auto* space : {&reserved_space(), &vpn_space()}) {
            for (const AddressRange& range : *space) {
                if (range.v6) {
                    out.v6.emplace_back(range.first, range.last);
                } else {
                    out.v4.emplace_back(static_cast<std::uint32_t>(range.first),
                                        static_cast<std::uint32_t>(range.last));
                }
            }
        }
        // The two source tables are ordered separately, so the joined lists have to be sorted
        // again; the early stop in in_ordered_ranges gives wrong answers on an unsorted list.
        std::sort(out.v4.begin(), out.v4.end());
        std::sort(out.v6.begin(), out.v6.end());
        return out;
    }();
    return spaces;
}

// Whether one of the ordered ranges holds the value; stops at the first
// range that starts above it.
template <class Number>
bool in_ordered_ranges(const std::vector<std::pair<Number, Number>>& ranges, Number value) {
    for (const auto& [first, last] : ranges) {
        // With ranges 10 to 19 and 30 to 39, the value 25 passes the first and stops at the
        // second: every later range starts higher still. Ranges that overlap each other do no
        // harm.
        if (value < first) return false;
        if (value <= last) return true;
    }
    return false;
}

const IpAddress& virtual_dns_v4() {
    static const auto address = parse_address(tun::kVirtualDnsV4);
    return address;
}

const IpAddress& virtual_dns_v6() {
    static const auto address = parse_address(tun::kVirtualDnsV6);
    return address;
}

const std::vector<IpAddress>& virtual_dns_endpoints() {
    // The order counts, IPv4 before IPv6: validate_route_policy compares a policy's endpoints with
    // this list element by element.
    static const std::vector<IpAddress> endpoints{virtual_dns_v4(), virtual_dns_v6()};
    return endpoints;
}

IpNetwork host_route(const IpAddress& address) {
    return IpNetwork{address, static_cast<std::uint8_t>(address.is_v4() ? 32 : 128)};
}

const IpNetwork& default_v4() {
    static const auto prefix = parse_prefix("0.0.0.0/0");
    return prefix;
}

const IpNetwork& default_v6() {
    static const auto prefix = parse_prefix("::/0");
    return prefix;
}

bool overlaps_any(const AddressRange& range, const std::vector<AddressRange>& space) {
    return std::any_of(space.begin(), space.end(), [&](const AddressRange& r) { return overlaps(range, r); });
}

bool contains(const AddressRange& range, const IpAddress& address) {
    return range.v6 == address.is_v6() && range.first <= address_value(address) && address_value(address) <= range.last;
}

bool contains_any(const AddressRange& range, const std::vector<IpAddress>& addresses) {
    return std::any_of(addresses.begin(), addresses.end(), [&](const IpAddress& a) { return contains(range, a); });
}

// Number of addresses of each family, saturating instead of wrapping.
struct FamilySizes {
    u128 v4 = 0;
    u128 v6 = 0;

    void add(const IpNetwork& prefix) {
        // Expects a length already checked against the address width, so callers run
        // check_route_list before they add up sizes.
        unsigned host_bits = address_bits(prefix) - prefix.prefix_length;
        // ::/0 holds 2^128 addresses, one more than the type can represent, so the largest value
        // stands in for it.
        u128 size = host_bits >= 128 ? std::numeric_limits<u128>::max() : u128{1} << host_bits;
        u128& sum = prefix.address.is_v4() ? v4 : v6;
        // The room left is compared before adding. A wrapped sum could look small and let an
        // oversized scope pass.
        sum = sum > std::numeric_limits<u128>::max() - size ? std::numeric_limits<u128>::max() : sum + size;
    }
    bool wider_than_home() const { return v4 > kHomeV4Addresses || v6 > kHomeV6Addresses; }
};

FamilySizes sizes_of(const std::vector<IpNetwork>& prefixes) {
    FamilySizes sizes;
    for (const auto& prefix : prefixes)
        sizes.add(prefix);
    return sizes;
}

bool is_unspecified_or_multicast(const IpAddress& address) {
    return address.is_unspecified() || address.is_multicast();
}

}  // namespace

unsigned __int128 address_value(const IpAddress& address) {
    // On the per-packet path: whole words, not a byte at a time.
    if (address.is_v4()) return address.to_v4().to_uint();
    const auto bytes = address.to_v6().to_bytes();
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    // The first eight bytes form the upper half and the last eight the lower; for ::1 that leaves
    // high at 0 and low at 1.
    for (std::size_t i = 0; i < 8; ++i) {
        high = (high << 8) | bytes[i];
        low = (low << 8) | bytes[8 + i];
    }
    return (u128{high} << 64) | low;
}

bool PrefixLess::operator()(const IpNetwork& a, const IpNetwork& b) const {
    auto key = [](const IpNetwork& p) {
        return std::make_tuple(p.address.is_v6(), address_value(p.address), p.prefix_length);
    };
    return key(a) < key(b);
}

AddressRange range_of(const IpNetwork& prefix) {
    u128 mask = host_mask(prefix);
    u128 first = address_value(prefix.address) & ~mask;
    return AddressRange{prefix.address.is_v6(), first, first | mask};
}

IpNetwork canonical_prefix(const IpNetwork& prefix) {
    u128 first = range_of(prefix).first;
    IpNetwork out = prefix;
    if (prefix.address.is_v4()) {
        out.address = asio::ip::address_v4(static_cast<std::uint32_t>(first));
    } else {
        asio::ip::address_v6::bytes_type bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Fills from the last byte backwards, the reverse of address_value: i = 0 writes the
            // lowest 8 bits to byte 15.
            bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(first >> (8 * i));
        }
        out.address = asio::ip::address_v6(bytes);
    }
    return out;
}

bool overlaps(const AddressRange& a, const AddressRange& b) {
    return a.v6 == b.v6 && a.first <= b.last && b.first <= a.last;
}

bool is_reserved_or_tunnel_address(const IpAddress& address) {
    return is_reserved_or_tunnel_value(address.is_v6(), address_value(address));
}

bool is_reserved_or_tunnel_value(bool v6, unsigned __int128 value) {
    const FamilySpaces& spaces = reserved_or_tunnel_spaces();
    if (v6) return in_ordered_ranges(spaces.v6, value);
    // The bound is tested before the cast, which would drop the upper bits: 2^32 + 2130706433
    // would otherwise be taken for 127.0.0.1.
    return value <= UINT32_MAX && in_ordered_ranges(spaces.v4, static_cast<std::uint32_t>(value));
}

bool is_tunnel_address(const IpAddress& address) {
    // A single address is treated as a range with equal ends, so that the ordinary overlap test
    // serves here too.
    AddressRange point{address.is_v6(), address_value(address), address_value(address)};
    return overlaps_any(point, vpn_space());
}

Result validate_home_display_name(std::string_view name) {
    // Bytes, not characters, bound this name.
    if (name.empty() || name.size() > 48 || !text::is_printable(name)) {
        return config_error("Home display name is invalid");
    }
    return {};
}

// Each prefix is checked for form before ranges are computed from it. An empty list passes;
// callers that need at least one route test for that themselves. On success the set allows lookups
// of exact prefixes, while the vector keeps its order.
std::expected<RouteSet, ServiceError> check_route_list(std::string_view label, const std::vector<IpNetwork>& prefixes,
                                                       std::size_t limit, bool default_allowed) {
    if (prefixes.size() > limit) return protocol_error(fmt::format("{} exceed the route limit", label));
    RouteSet set;
    for (const auto& prefix : prefixes) {
        if (!is_canonical(prefix)) return protocol_error(fmt::format("{} contain a noncanonical route", label));
        if (prefix.prefix_length == 0 && !default_allowed) {
            return protocol_error(fmt::format("{} contain a default route", label));
        }
        // Equal prefixes also overlap, so the pair loop would catch them as well; testing here
        // gives them their own message.
        if (!set.insert(prefix).second) return protocol_error(fmt::format("{} contain duplicate routes", label));
    }
    // Compares each pair once, at most 2016 pairs for 64 routes. The two default routes can stand
    // together because their families differ, but a further route beside both would overlap one of
    // them.
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        for (std::size_t j = i + 1; j < prefixes.size(); ++j) {
            if (overlaps(range_of(prefixes[i]), range_of(prefixes[j]))) {
                return protocol_error(fmt::format("{} contain overlapping routes", label));
            }
        }
    }
    return set;
}

Result validate_route_set(std::string_view label, const std::vector<IpNetwork>& prefixes) {
    if (prefixes.empty() || prefixes.size() > kScopeLimit) {
        return protocol_error(fmt::format("{} policy requires a bounded home scope", label));
    }
    // Must come before the size test below, which relies on valid prefix lengths. It refuses
    // default routes too, so a scope always names bounded networks.
    if (auto list = check_route_list(fmt::format("{} scope", label), prefixes, kScopeLimit, false); !list) {
        return std::unexpected(std::move(list.error()));
    }
    for (const auto& prefix : prefixes) {
        auto range = range_of(prefix);
        if (overlaps_any(range, reserved_space()) || overlaps_any(range, vpn_space())) {
            return protocol_error(fmt::format("{} scope overlaps reserved address space", label));
        }
    }
    // The limit applies to the sum, so many networks that are each small enough can still be
    // refused together.
    if (sizes_of(prefixes).wider_than_home()) {
        return protocol_error(fmt::format("{} scope is wider than a home network", label));
    }
    return {};
}

std::vector<IpNetwork> routes_without_virtual_dns_hosts(const HomeNetworkPolicy& policy) {
    std::vector<IpNetwork> out;
    if (!policy.routes) return out;
    for (const auto& route : *policy.routes) {
        // Only an exact /32 or /128 match counts. The routes are dropped for strict DNS alone;
        // under any other kind such a route stays in the list and has to meet the scope rules like
        // the rest.
        bool dns_host = route == host_route(virtual_dns_v4()) || route == host_route(virtual_dns_v6());
        if (policy.dns_kind != HomeDnsKind::Strict || !dns_host) out.push_back(route);
    }
    return out;
}

Result check_strict_dns_host_routes(const HomeNetworkPolicy& policy, const RouteSet& routes) {
    // The scope rules see the list without the virtual DNS hosts, so these do not count towards
    // the 62 routes and a policy with nothing but them fails as empty. Their presence is then
    // checked on the full set.
    if (auto scope = validate_route_set("Home-only", routes_without_virtual_dns_hosts(policy)); !scope) return scope;
    if (policy.dns_kind == HomeDnsKind::Strict &&
        (!routes.contains(host_route(virtual_dns_v4())) || !routes.contains(host_route(virtual_dns_v6())))) {
        return protocol_error("strict Home-only policy lacks virtual DNS host routes");
    }
    return {};
}

// Missing routes are handled as an empty list, which every mode refuses further down: internet
// mode lacks its defaults, and Home-only lacks a scope.
Result validate_route_policy(const HomeNetworkPolicy& policy) {
    static const std::vector<IpNetwork> kNoRoutes;
    auto routes =
        check_route_list("Home admitted routes", policy.routes ? *policy.routes : kNoRoutes, kRouteLimit, true);
    if (!routes) return std::unexpected(std::move(routes.error()));
    bool endpoints_exact = policy.virtual_dns_endpoints == virtual_dns_endpoints();
    // Strict DNS goes with both modes, current-network DNS only with Home-only, and fallback DNS
    // only with Home internet. The endpoint list must be the full pair, or empty for
    // current-network DNS.
    switch (policy.dns_kind) {
        case HomeDnsKind::Strict:
            if (!endpoints_exact) return protocol_error("Home virtual DNS endpoints are invalid");
            break;
        case HomeDnsKind::CurrentNetwork:
            if (policy.mode != HomePolicyMode::HomeOnly)
                return protocol_error("Home mode and DNS policy are inconsistent");
            if (!policy.virtual_dns_endpoints.empty()) {
                return protocol_error("current-network DNS cannot have tunnel endpoints");
            }
            break;
        case HomeDnsKind::HomeWithFallback:
            if (policy.mode != HomePolicyMode::HomeInternet) {
                return protocol_error("Home mode and DNS policy are inconsistent");
            }
            if (!endpoints_exact) return protocol_error("Home virtual DNS endpoints are invalid");
            break;
    }
    if (policy.mode == HomePolicyMode::HomeInternet) {
        if (!routes->contains(default_v4()) || !routes->contains(default_v6())) {
            return protocol_error("Home internet policy requires both default routes");
        }
        // With both defaults present no other route fits in without overlapping, so the real home
        // networks travel in `home_networks` and the scope rules apply to those.
        return validate_route_set("Home internet", policy.home_networks);
    }
    if (routes->contains(default_v4()) || routes->contains(default_v6())) {
        return protocol_error("Home-only policy cannot contain a default route");
    }
    if (!policy.home_networks.empty()) return protocol_error("Home-only policy cannot carry separate home networks");
    return check_strict_dns_host_routes(policy, *routes);
}

Result check_resolver_scope(const SocketAddress& resolver, bool loopback_accepted) {
    const auto& address = resolver.address;
    // The acceptance flag lifts the loopback rule only; port 0, the unspecified address and
    // multicast stay invalid with it.
    bool valid =
        resolver.port != 0 && !is_unspecified_or_multicast(address) && (!address.is_loopback() || loopback_accepted);
    if (!valid) return config_error("Home resolver address requires explicit valid scope");
    return {};
}

Result validate_approved_network(const IpNetwork& network) {
    if (!is_canonical(network) || network.prefix_length == 0) {
        return config_error("Home approved network is not a canonical bounded route");
    }
    auto range = range_of(network);
    if (overlaps_any(range, reserved_space()))
        return config_error("Home approved network overlaps reserved address space");
    if (overlaps_any(range, vpn_space())) return config_error("Home approved network overlaps the VPN address space");
    if (network.prefix_length < (network.address.is_v4() ? 8 : 32)) {
        return config_error("Home approved network is wider than a home network");
    }
    return {};
}

// Turns the client's routes into ranges in the order given. Duplicates and overlaps among them are
// accepted, unlike in a policy, but a default route is an error, so the inventory has to come
// without it.
std::expected<std::vector<AddressRange>, ServiceError> validate_current_networks(
    const std::vector<IpNetwork>& prefixes) {
    if (prefixes.size() > kRouteLimit) return protocol_error("current networks exceed the route limit");
    std::vector<AddressRange> out;
    for (const auto& prefix : prefixes) {
        if (!is_canonical(prefix) || prefix.prefix_length == 0) {
            return protocol_error("current networks contain a noncanonical or default route");
        }
        out.push_back(range_of(prefix));
    }
    return out;
}

Result check_approved_networks_against_current_network(const home::HostHomePolicy& host_policy,
                                                       const CurrentNetworkInventory& inventory) {
    auto current = validate_current_networks(inventory.routes);
    if (!current) return std::unexpected(std::move(current.error()));
    for (const auto& network : host_policy.approved_networks) {
        // Checked one by one before the comparison, because range_of needs a valid length. The
        // first network that fails decides the error.
        if (auto valid = validate_approved_network(network); !valid) return valid;
        auto range = range_of(network);
        if (overlaps_any(range, *current))
            return config_error("Home approved network overlaps the client's current network");
        // Traffic to these endpoints carries the connection itself; a home route over one of them
        // would lead that traffic into the tunnel it supports.
        if (contains_any(range, inventory.protected_relay_endpoints) ||
            contains_any(range, inventory.protected_transport_endpoints)) {
            return config_error("Home approved network contains a protected transport endpoint");
        }
    }
    return {};
}

Result validate_approved_networks(const home::HostHomePolicy& host_policy) {
    if (auto name = validate_home_display_name(host_policy.display_name); !name) return name;
    if (auto selection = home::validate_interface_selection(host_policy.selected_interface); !selection) {
        return selection;
    }
    auto routes = check_route_list("Home approved networks", host_policy.approved_networks, kScopeLimit, false);
    if (!routes) return std::unexpected(std::move(routes.error()));
    // check_route_list accepts an empty list, so this case needs its own test.
    if (host_policy.approved_networks.empty()) return config_error("Home policy requires an approved network");
    if (sizes_of(host_policy.approved_networks).wider_than_home()) {
        return config_error("Home approved networks are wider than a home network");
    }
    if (auto scope =
            check_resolver_scope(host_policy.strict_resolver, host_policy.loopback_resolver_explicitly_accepted);
        !scope) {
        return scope;
    }
    // With an empty inventory nothing can collide, so this call amounts to
    // validate_approved_network for each network. The real comparison needs the client's
    // inventory.
    return check_approved_networks_against_current_network(host_policy, CurrentNetworkInventory{});
}

std::expected<HomeNetworkPolicy, ServiceError> validate_home_policy(
    const home::HostHomePolicy& host_policy, HomePolicyMode mode, bool strict,
    const std::vector<SocketAddress>& fallback_resolvers, bool resolver_confirmed) {
    if (auto approved = validate_approved_networks(host_policy); !approved) return std::unexpected(approved.error());
    if (mode == HomePolicyMode::HomeInternet && !host_policy.allow_home_internet) {
        return protocol_error("Home host does not allow internet forwarding");
    }
    HomeNetworkPolicy policy;
    policy.policy_generation = host_policy.generation.value;
    policy.mode = mode;
    // `strict` is decided before the mode, so strict DNS works with either. `fallback_resolvers`
    // is read only for Home internet without strict DNS, and `resolver_confirmed` only for strict
    // DNS.
    if (strict) {
        policy.resolver = StrictResolver{host_policy.strict_resolver, resolver_confirmed};
        policy.virtual_dns_endpoints = virtual_dns_endpoints();
        policy.dns_kind = HomeDnsKind::Strict;
    } else if (mode == HomePolicyMode::HomeInternet) {
        if (fallback_resolvers.empty() || fallback_resolvers.size() > kFallbackResolverLimit) {
            return protocol_error("Home fallback DNS resolver set is invalid");
        }
        for (std::size_t i = 0; i < fallback_resolvers.size(); ++i) {
            const auto& resolver = fallback_resolvers[i];
            if (resolver.port == 0 || is_unspecified_or_multicast(resolver.address)) {
                return config_error("Home resolver address requires explicit valid scope");
            }
            // Searches just the entries before this one, so an entry never matches itself; for i =
            // 0 the searched part is empty. Address and port both belong to the entry.
            if (std::find(fallback_resolvers.begin(), fallback_resolvers.begin() + static_cast<std::ptrdiff_t>(i),
                          resolver) != fallback_resolvers.begin() + static_cast<std::ptrdiff_t>(i)) {
                return protocol_error("Home fallback DNS resolvers contain duplicates");
            }
        }
        policy.resolver = FallbackResolvers{fallback_resolvers};
        policy.virtual_dns_endpoints = virtual_dns_endpoints();
        policy.dns_kind = HomeDnsKind::HomeWithFallback;
    } else {
        // The endpoint list stays empty here, which also keeps the virtual DNS host routes out of
        // the list built below.
        policy.resolver = NoResolver{};
        policy.dns_kind = HomeDnsKind::CurrentNetwork;
    }
    std::vector<IpNetwork> routes;
    if (mode == HomePolicyMode::HomeInternet) {
        routes = {default_v4(), default_v6()};
        policy.home_networks = host_policy.approved_networks;
    } else {
        routes = host_policy.approved_networks;
        if (!policy.virtual_dns_endpoints.empty()) {
            routes.push_back(host_route(virtual_dns_v4()));
            routes.push_back(host_route(virtual_dns_v6()));
        }
    }
    // validate_route_policy checks the route list first.
    policy.routes = std::make_shared<const std::vector<IpNetwork>>(std::move(routes));
    // The assembled policy goes through the same rules as a finished one, so a change to either
    // side that breaks their agreement shows up as an error here.
    if (auto valid = validate_route_policy(policy); !valid) return std::unexpected(std::move(valid.error()));
    return policy;
}

Result check_routes_against_current_network(const HomeNetworkPolicy& policy, const CurrentNetworkInventory& inventory) {
    auto current = validate_current_networks(inventory.routes);
    if (!current) return std::unexpected(std::move(current.error()));
    // Applies to every mode: addresses of the tunnel that are also in use on the client's network
    // would be ambiguous.
    for (const auto& range : *current) {
        if (overlaps_any(range, vpn_space()))
            return protocol_error("current network overlaps the Home tunnel address space");
    }
    for (const auto& endpoint : policy.virtual_dns_endpoints) {
        for (const auto* list :
             {&inventory.protected_relay_endpoints, &inventory.protected_transport_endpoints, &inventory.dns_servers}) {
            // An exact address match is enough, since an endpoint is a single host. DNS servers
            // count here as well as the protected endpoints.
            if (std::find(list->begin(), list->end(), endpoint) != list->end()) {
                return protocol_error("Home virtual DNS endpoint collides with a current endpoint");
            }
        }
    }
    // Home internet routes are the two defaults, which overlap any current network by design; the
    // tests below would refuse them all.
    if (policy.mode == HomePolicyMode::HomeInternet) return {};
    auto home_routes = routes_without_virtual_dns_hosts(policy);
    for (const auto& route : home_routes) {
        auto range = range_of(route);
        // Has an error kind of its own, which is how is_only_network_overlap tells this case from
        // the other refusals.
        if (overlaps_any(range, *current)) return std::unexpected(ServiceError{ServiceError::HomeRouteOverlap{}});
        if (contains_any(range, inventory.protected_relay_endpoints) ||
            contains_any(range, inventory.protected_transport_endpoints)) {
            return protocol_error("Home route captures a protected transport endpoint");
        }
    }
    if (policy.dns_kind == HomeDnsKind::CurrentNetwork) {
        for (const auto& route : home_routes) {
            if (contains_any(range_of(route), inventory.dns_servers)) {
                return protocol_error("Home route captures a current-network DNS server");
            }
        }
    }
    return {};
}

bool is_only_network_overlap(bool skip_route_check, const HomeNetworkPolicy& policy,
                             const CurrentNetworkInventory& inventory) {
    // With the route check skipped there is no overlap to report, so the answer is false without
    // looking at the inventory. False also covers a policy that fits and one that fails for
    // another reason.
    if (skip_route_check) return false;
    const Result fits = check_routes_against_current_network(policy, inventory);
    return !fits && fits.error().is<ServiceError::HomeRouteOverlap>();
}

bool routes_contain(const HomeNetworkPolicy& policy, const IpAddress& address) {
    if (!policy.routes) return false;
    return std::any_of(policy.routes->begin(), policy.routes->end(),
                       [&](const IpNetwork& route) { return contains(range_of(route), address); });
}

}  // namespace korvane::mesh_vpn::home_helper
