// The current network inventory of the privileged service: one bounded
// snapshot of the addresses of the local interfaces and the prefixes of the
// kernel's main routing table (both families), optionally leaving out one
// interface (the Home tunnel) so that the Home policy's own interface and
// routes do not count as the current network. Two snapshots compare by
// plain equality. For the Home activation's network checks and route
// verification; blocking, run as one job on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// An interface with more addresses (IPv4 and IPv6 together) is refused.
inline constexpr std::size_t kMaxInterfaceAddresses = 32;
// A main routing table (both families together) with more entries is refused.
inline constexpr std::size_t kMaxRouteEntries = 4096;

inline constexpr std::string_view kInterfaceAddressLimitText = "Home interface address inventory exceeds its limit";
inline constexpr std::string_view kRouteInventoryLimitText = "Home route inventory exceeds its limit";
inline constexpr std::string_view kInvalidPrefixLengthText = "invalid IP prefix length";
inline constexpr std::string_view kCurrentNetworkChangedText =
    "The current network changed; reconnect Home to validate its routes and DNS";

// Config kCurrentNetworkChangedText: a new snapshot differs from the one the
// Home policy was admitted with.
std::unexpected<errors::ServiceError> err_current_network_changed();

struct NetworkInventory {
    // IPv4 before IPv6, each in byte order.
    std::set<platform::records::IpAddress> addresses;
    // Canonical prefixes (no host bit set).
    home_helper::RouteSet routes;

    friend bool operator==(const NetworkInventory&, const NetworkInventory&) = default;
};

// The interfaces of the calling thread's namespace; none or more than 16
// (loopback included) gives Config "Home interface inventory is unavailable
// or exceeds its limit".
std::expected<std::vector<home_setup::HomeInterface>, errors::ServiceError> collect_interface_inventory();

// The addresses of every interface that is neither loopback nor `left_out`
// (more than kMaxInterfaceAddresses on one gives Config
// kInterfaceAddressLimitText), and every main-table route with a prefix
// length above 0 whose output interface is not `left_out` and whose
// destination is not a loopback network, reduced to its network. A failed
// table read is Route with the system's text; more than kMaxRouteEntries
// entries is Route kRouteInventoryLimitText. Nothing partial is returned.
std::expected<NetworkInventory, errors::ServiceError> collect_network_inventory(
    const std::vector<home_setup::HomeInterface>& interfaces, std::optional<std::uint32_t> left_out);

// Both steps in the calling thread's namespace.
std::expected<NetworkInventory, errors::ServiceError> take_network_inventory(std::optional<std::uint32_t> left_out);

}  // namespace korvane::mesh_vpn::native_home::linux
