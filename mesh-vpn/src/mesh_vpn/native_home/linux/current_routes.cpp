/*
 * Merges two sources into one route set: the main-table routes of the network inventory and the
 * networks derived from the interfaces' own addresses, both taken from one interface list.
 */
#include "mesh_vpn/native_home/linux/current_routes.hpp"

namespace korvane::mesh_vpn::native_home::linux {

std::expected<home_helper::RouteSet, errors::ServiceError> read_current_routes(
    std::optional<std::uint32_t> excluded_link) {
    auto interfaces = collect_interface_inventory();
    if (!interfaces) return std::unexpected(std::move(interfaces.error()));
    auto inventory = collect_network_inventory(*interfaces, excluded_link);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    auto routes = std::move(inventory->routes);
    // The inventory has checked the address counts of these interfaces.
    for (const auto& interface : *interfaces) {
        if (interface.loopback || excluded_link == interface.index) continue;
        for (const auto& address : interface.addresses)
            routes.insert(home_helper::canonical_prefix(address));
    }
    return routes;
}

}  // namespace korvane::mesh_vpn::native_home::linux
