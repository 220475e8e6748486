// The current routes of the machine as the native Home session compares
// them: the networks of every interface's addresses and the kernel's main
// routing table of both IP families, leaving out loopback and one excluded
// link (the Home tunnel). The network watch runs it on the blocking pool
// after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/native_home/linux/network_inventory.hpp"

namespace korvane::mesh_vpn::native_home::linux {

// Blocking. The routes of the network inventory (`take_network_inventory`)
// and the networks of its addresses, each once, with host bits cleared:
// - the network of every address of each interface that is neither loopback
//   nor `excluded_link` (at most kMaxInterfaceAddresses each, else Config
//   "Home interface address inventory exceeds its limit");
// - every main-table route with a prefix length above 0 whose output
//   interface is not `excluded_link` and whose destination is not a
//   loopback network (127.0.0.0/8 or ::1).
// The interface list's error passes unchanged; a failed table read is Route
// with the system's text; more than kMaxRouteEntries entries is Route "Home
// route inventory exceeds its limit".
std::expected<home_helper::RouteSet, errors::ServiceError> read_current_routes(
    std::optional<std::uint32_t> excluded_link);

}  // namespace korvane::mesh_vpn::native_home::linux
