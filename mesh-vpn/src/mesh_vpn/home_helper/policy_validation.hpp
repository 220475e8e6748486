// The Home network policy and its checks: what a Home host admits for a
// client (routes, home networks, DNS), the structural rules every policy
// must satisfy, the check of a Home host's approved networks, and the
// checks of a policy against the client's current network. Used by Home
// admission, the configuration checks, the helper protocol and the native
// Home session; the privileged helper runs the same rules. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_helper {

using platform::records::IpAddress;
using platform::records::IpNetwork;
using platform::records::SocketAddress;

enum class HomePolicyMode : std::uint8_t { HomeOnly = 0, HomeInternet = 1 };
enum class HomeDnsKind : std::uint8_t { Strict = 0, CurrentNetwork = 1, HomeWithFallback = 2 };

// The Home's strict resolver, and whether the user confirmed it.
struct StrictResolver {
    SocketAddress address;
    bool confirmed = false;
    friend bool operator==(const StrictResolver&, const StrictResolver&) = default;
};
struct NoResolver {
    friend bool operator==(const NoResolver&, const NoResolver&) = default;
};
struct FallbackResolvers {
    std::vector<SocketAddress> resolvers;  // 1 to 64
    friend bool operator==(const FallbackResolvers&, const FallbackResolvers&) = default;
};
using HomeResolver = std::variant<StrictResolver, NoResolver, FallbackResolvers>;

struct HomeNetworkPolicy {
    std::shared_ptr<const std::vector<IpNetwork>> routes;  // what the tunnel carries
    std::vector<IpNetwork> home_networks;                  // Home internet mode only
    std::vector<IpAddress> virtual_dns_endpoints;          // empty, or exactly the two
    HomeResolver resolver = NoResolver{};
    std::uint64_t policy_generation = 0;
    HomePolicyMode mode = HomePolicyMode::HomeOnly;
    HomeDnsKind dns_kind = HomeDnsKind::Strict;
};

// The client's current network, as the native Home session sees it.
struct CurrentNetworkInventory {
    std::vector<IpNetwork> routes;
    std::vector<IpAddress> dns_servers;
    // Addresses the client's own transport must keep reaching outside the
    // tunnel: its relay connections and its other transport endpoints.
    std::vector<IpAddress> protected_relay_endpoints;
    std::vector<IpAddress> protected_transport_endpoints;
};

// Comparison of prefixes by family, address and length, for route sets.
struct PrefixLess {
    bool operator()(const IpNetwork& a, const IpNetwork& b) const;
};
using RouteSet = std::set<IpNetwork, PrefixLess>;

// The addresses of one prefix, first to last, as numbers of its family.
struct AddressRange {
    bool v6 = false;
    unsigned __int128 first = 0;
    unsigned __int128 last = 0;
};

// The address as a number of its family (IPv4 in the low 32 bits).
unsigned __int128 address_value(const IpAddress& address);
AddressRange range_of(const IpNetwork& prefix);
// The prefix with its host bits cleared (10.0.0.1/24 -> 10.0.0.0/24).
IpNetwork canonical_prefix(const IpNetwork& prefix);
bool overlaps(const AddressRange& a, const AddressRange& b);

using Result = std::expected<void, errors::ServiceError>;

// Policy building and checks.
std::expected<HomeNetworkPolicy, errors::ServiceError> validate_home_policy(
    const home::HostHomePolicy& host_policy, HomePolicyMode mode, bool strict,
    const std::vector<SocketAddress>& fallback_resolvers, bool resolver_confirmed);
Result validate_approved_networks(const home::HostHomePolicy& host_policy);
Result validate_route_policy(const HomeNetworkPolicy& policy);
Result check_routes_against_current_network(const HomeNetworkPolicy& policy, const CurrentNetworkInventory& inventory);
// Whether the route check refused the policy only because a Home route
// overlaps one of the current networks: false when the check passes, when
// `skip_route_check` is set, or when it failed for any other reason.
bool is_only_network_overlap(bool skip_route_check, const HomeNetworkPolicy& policy,
                             const CurrentNetworkInventory& inventory);
Result check_approved_networks_against_current_network(const home::HostHomePolicy& host_policy,
                                                       const CurrentNetworkInventory& inventory);
Result validate_approved_network(const IpNetwork& network);
bool is_reserved_or_tunnel_address(const IpAddress& address);
// The same for an address given as its family and its value
// (`address_value`), for callers that already hold the value.
bool is_reserved_or_tunnel_value(bool v6, unsigned __int128 value);
// True when the address lies in the tunnel's own networks (10.77.0.0/24,
// fd77:a4c1:5e29::/64).
bool is_tunnel_address(const IpAddress& address);

// Building blocks.
std::expected<RouteSet, errors::ServiceError> check_route_list(std::string_view label,
                                                               const std::vector<IpNetwork>& prefixes,
                                                               std::size_t limit, bool default_allowed);
Result validate_route_set(std::string_view label, const std::vector<IpNetwork>& prefixes);
Result check_strict_dns_host_routes(const HomeNetworkPolicy& policy, const RouteSet& routes);
std::vector<IpNetwork> routes_without_virtual_dns_hosts(const HomeNetworkPolicy& policy);
Result check_resolver_scope(const SocketAddress& resolver, bool loopback_accepted);
std::expected<std::vector<AddressRange>, errors::ServiceError> validate_current_networks(
    const std::vector<IpNetwork>& prefixes);

// 1 to 48 bytes, no code point below 32 nor from 127 to 159.
Result validate_home_display_name(std::string_view name);

// True when the address lies inside one of the policy's routes.
bool routes_contain(const HomeNetworkPolicy& policy, const IpAddress& address);

}  // namespace korvane::mesh_vpn::home_helper
