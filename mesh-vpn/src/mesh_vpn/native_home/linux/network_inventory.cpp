/*
 * Builds the current-network snapshot in two stages: the interface list is read first, then one
 * kernel route dump per address family is filtered message by message into a set shared by both.
 * The dump callback can only answer whether to go on, so it leaves its error in a local that is
 * checked once the dump returns. The first error ends the collection, and the half-filled
 * inventory is dropped with it.
 */
#include "mesh_vpn/native_home/linux/network_inventory.hpp"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <system_error>

#include "mesh_vpn/home_setup/rtnetlink_dump.hpp"
#include "mesh_vpn/native_home/linux/system_failure.hpp"

namespace korvane::mesh_vpn::native_home::linux {

namespace {

using errors::ServiceError;
using home_helper::canonical_prefix;
using platform::records::IpAddress;
using platform::records::IpNetwork;

// Types above RTA_MAX, which a newer kernel may send, are skipped because they would index past
// the array. Absent attributes stay null, and a repeated type keeps its last occurrence.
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

IpAddress unspecified(std::uint8_t family) {
    if (family == AF_INET) return asio::ip::address_v4::any();
    return asio::ip::address_v6::any();
}

// Adds the main-table routes of one family; counts every main-table entry.
std::expected<void, ServiceError> add_table_routes(std::uint8_t family, std::optional<std::uint32_t> left_out,
                                                   std::size_t& entries, home_helper::RouteSet& routes) {
    std::optional<ServiceError> stop;
    const auto dumped = home_setup::rtnetlink_dump(home_setup::DumpKind::Routes, family, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(&message));
        if (route->rtm_family != family) return true;
        std::array<const nlattr*, RTA_MAX + 1> attributes{};
        mnl_attr_parse(&message, sizeof(rtmsg), keep_route_attribute, &attributes);
        // The header's table field is 8 bits wide, so a table id above 255 fits only in the
        // attribute, which therefore takes precedence.
        const std::uint32_t table =
            attributes[RTA_TABLE] != nullptr ? mnl_attr_get_u32(attributes[RTA_TABLE]) : route->rtm_table;
        if (table != RT_TABLE_MAIN) return true;
        // Counted ahead of the filters below, so default routes and those of the left-out
        // interface use up the limit too.
        if (++entries > kMaxRouteEntries) {
            stop = ServiceError{ServiceError::Route{std::string(kRouteInventoryLimitText)}};
            return false;
        }
        // An empty left_out equals no index, so nothing is dropped then; a route without an output
        // interface is kept either way.
        if (attributes[RTA_OIF] != nullptr && left_out == mnl_attr_get_u32(attributes[RTA_OIF])) return true;
        if (route->rtm_dst_len == 0) return true;
        if (route->rtm_dst_len > (family == AF_INET ? 32 : 128)) {
            stop = ServiceError{ServiceError::Route{std::string(kInvalidPrefixLengthText)}};
            return false;
        }
        const auto destination = attributes[RTA_DST] == nullptr
                                     ? std::optional(unspecified(family))
                                     : home_setup::rtnetlink_address(family, attributes[RTA_DST]);
        if (!destination || is_loopback_network(*destination)) return true;
        routes.insert(canonical_prefix(IpNetwork{*destination, route->rtm_dst_len}));
        return true;
    });
    if (!dumped) return route_failure(std::system_category().message(dumped.error()));
    // Set when the callback itself ended the dump; a failed dump is reported ahead of it.
    if (stop) return std::unexpected(std::move(*stop));
    return {};
}

}  // namespace

std::unexpected<ServiceError> err_current_network_changed() {
    return errors::config_error(std::string(kCurrentNetworkChangedText));
}

std::expected<std::vector<home_setup::HomeInterface>, ServiceError> collect_interface_inventory() {
    return home_setup::list_home_interfaces();
}

std::expected<NetworkInventory, ServiceError> collect_network_inventory(
    const std::vector<home_setup::HomeInterface>& interfaces, std::optional<std::uint32_t> left_out) {
    NetworkInventory inventory;
    for (const auto& interface : interfaces) {
        if (interface.loopback || left_out == interface.index) continue;
        // Exactly 32 addresses pass and 33 fail; skipped interfaces are not measured.
        if (interface.addresses.size() > kMaxInterfaceAddresses)
            return errors::config_error(std::string(kInterfaceAddressLimitText));
        for (const auto& address : interface.addresses)
            inventory.addresses.insert(address.address);
    }
    // Lives outside the loop so both families share one limit: 4000 IPv4 and 97 IPv6 entries fail
    // at the last one.
    std::size_t entries = 0;
    for (const std::uint8_t family : {AF_INET, AF_INET6}) {
        if (auto added = add_table_routes(family, left_out, entries, inventory.routes); !added)
            return std::unexpected(std::move(added.error()));
    }
    return inventory;
}

std::expected<NetworkInventory, ServiceError> take_network_inventory(std::optional<std::uint32_t> left_out) {
    auto interfaces = collect_interface_inventory();
    if (!interfaces) return std::unexpected(std::move(interfaces.error()));
    return collect_network_inventory(*interfaces, left_out);
}

}  // namespace korvane::mesh_vpn::native_home::linux
