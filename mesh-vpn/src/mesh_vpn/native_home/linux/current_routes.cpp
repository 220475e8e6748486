#include "mesh_vpn/native_home/linux/current_routes.hpp"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <system_error>

#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/rtnetlink_dump.hpp"

namespace korvane::mesh_vpn::native_home::linux {

namespace {

using errors::ServiceError;
using home_helper::canonical_prefix;
using home_helper::RouteSet;
using platform::records::IpAddress;
using platform::records::IpNetwork;

std::unexpected<ServiceError> route_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Route{std::move(text)}});
}

int keep_route_attribute(const nlattr* attribute, void* data) {
    const auto type = mnl_attr_get_type(attribute);
    auto& kept = *static_cast<std::array<const nlattr*, RTA_MAX + 1>*>(data);
    if (type <= RTA_MAX) kept[type] = attribute;
    return MNL_CB_OK;
}

bool is_loopback_network(const IpAddress& destination) {
    if (destination.is_v4()) return destination.to_v4().to_bytes()[0] == 127;
    return destination.to_v6().is_loopback();
}

// Adds the main-table routes of one family; counts every main-table entry.
std::expected<void, ServiceError> add_table_routes(std::uint8_t family, std::optional<std::uint32_t> excluded_link,
                                                   std::size_t& entries, RouteSet& routes) {
    bool over_limit = false;
    const auto dumped = home_setup::rtnetlink_dump(home_setup::DumpKind::Routes, family, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&message));
        std::array<const nlattr*, RTA_MAX + 1> attributes{};
        mnl_attr_parse(&message, sizeof(rtmsg), keep_route_attribute, &attributes);
        const std::uint32_t table =
            attributes[RTA_TABLE] != nullptr ? mnl_attr_get_u32(attributes[RTA_TABLE]) : route->rtm_table;
        if (table != RT_TABLE_MAIN) return true;
        if (++entries > kMaxRouteEntries) {
            over_limit = true;
            return false;
        }
        if (route->rtm_dst_len == 0) return true;
        if (attributes[RTA_OIF] != nullptr && excluded_link == mnl_attr_get_u32(attributes[RTA_OIF])) return true;
        const auto destination = home_setup::rtnetlink_address(route->rtm_family, attributes[RTA_DST]);
        if (!destination || is_loopback_network(*destination)) return true;
        routes.insert(canonical_prefix(IpNetwork{*destination, route->rtm_dst_len}));
        return true;
    });
    if (!dumped) return route_error(std::system_category().message(dumped.error()));
    if (over_limit) return route_error("Home route inventory exceeds its limit");
    return {};
}

}  // namespace

std::expected<RouteSet, ServiceError> read_current_routes(std::optional<std::uint32_t> excluded_link) {
    auto interfaces = home_setup::list_home_interfaces();
    if (!interfaces) return std::unexpected(std::move(interfaces.error()));
    RouteSet routes;
    for (const auto& interface : *interfaces) {
        if (interface.loopback || excluded_link == interface.index) continue;
        if (interface.addresses.size() > kMaxInterfaceAddresses)
            return errors::config_error("Home interface address inventory exceeds its limit");
        for (const auto& address : interface.addresses)
            routes.insert(canonical_prefix(address));
    }
    std::size_t entries = 0;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        if (auto added = add_table_routes(family, excluded_link, entries, routes); !added)
            return std::unexpected(std::move(added.error()));
    }
    return routes;
}

}  // namespace korvane::mesh_vpn::native_home::linux
