#include "mesh_vpn/home_setup/mdns_scope.hpp"

#include <linux/if.h>

#include "mesh_vpn/home_setup/survey_state.hpp"
#include "platform/logging/logger.hpp"

namespace korvane::mesh_vpn::home_setup {

namespace {

using Kind = HomeInventoryError::Kind;

constexpr std::string_view kLogTarget = "mesh_vpn::home_setup::mdns_scope";

bool in_scope(const HomeInterface& interface) {
    return (interface.flags & IFF_UP) != 0 && (interface.flags & IFF_RUNNING) != 0 &&
           interface.operational_state == IF_OPER_UP;
}

std::optional<asio::ip::address_v6> scope_ipv6(const HomeInterface& interface) {
    if (interface.index == 0) return std::nullopt;
    std::optional<asio::ip::address_v6> first;
    for (const auto& entry : interface.addresses) {
        if (!entry.address.is_v6()) continue;
        const auto address = asio::ip::address_v6(entry.address.to_v6().to_bytes());
        if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) continue;
        if (address.is_link_local()) return address;
        if (!first) first = address;
    }
    return first;
}

}  // namespace

std::expected<MdnsScopeTable, HomeInventoryError> build_mdns_scope(const HomeInventory& inventory,
                                                                   std::span<const HomeInterface> interfaces) {
    MdnsScopeTable table;
    for (const auto& interface : interfaces) {
        const auto found = find_selected_interface(inventory, interface.name);
        if (!found) continue;
        const HomeInventoryEntry& entry = **found;
        const auto* hardware = std::get_if<home::HardwareInterface>(&entry.identity);
        if (hardware == nullptr) continue;
        if (interface.hardware_address != hardware->hardware_address) {
            return std::unexpected(HomeInventoryError{Kind::SelectedInterfaceChanged, {}});
        }
        auto current = collect_interface_networks(interface.addresses);
        if (!current) return std::unexpected(std::move(current.error()));
        if (current->addresses != entry.addresses || current->networks != entry.connected_networks) {
            return std::unexpected(HomeInventoryError{Kind::SelectedNetworksChanged, {}});
        }
        if (!in_scope(interface)) continue;
        MdnsScopeEntry scope;
        scope.index = interface.index;
        for (const auto& address : entry.addresses) {
            if (address.is_v4()) {
                scope.ipv4 = address.to_v4();
                break;
            }
        }
        scope.ipv6 = scope_ipv6(interface);
        table.emplace(interface.name, scope);
    }
    return table;
}

platform::runtime::Task<std::expected<MdnsScopeEntry, HomeInventoryError>> home_mdns_scope(
    HomeSetupState& state, const home::HostHomePolicy& policy) {
    auto held = co_await InventoryAccess::lock(state);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto inventory = co_await InventoryAccess::current_inventory(state);
    if (!inventory) co_return std::unexpected(std::move(inventory.error()));
    auto selected = evaluate_selected_interface(policy, **inventory);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    auto& cached = InventoryAccess::scope(state);
    const bool notifications = state.notifications_open();
    if (!notifications && !std::exchange(InventoryAccess::warned(state), true)) {
        KLOG_WARN(kLogTarget, "Home multicast DNS requires interface change notifications");
    }
    if (!notifications || !cached) {
        auto job = platform::runtime::spawn_blocking(
            [held_inventory = inventory->get()]() -> std::expected<MdnsScopeTable, HomeInventoryError> {
                auto interfaces = list_home_interfaces();
                if (!interfaces) {
                    return std::unexpected(
                        HomeInventoryError::inventory_failed(service_error_words(interfaces.error())));
                }
                return build_mdns_scope(*held_inventory, *interfaces);
            });
        auto table = joined_result(co_await job.join());
        if (!table) co_return std::unexpected(std::move(table.error()));
        // Kept only beside a cached inventory, which a change socket guards.
        cached = std::move(*table);
    }
    const auto found = cached->find((*selected)->name());
    MdnsScopeEntry entry;
    const bool present = found != cached->end();
    if (present) entry = found->second;
    if (!notifications) cached.reset();
    if (!present) co_return std::unexpected(HomeInventoryError{Kind::SelectedInterfaceIneligible, {}});
    co_return entry;
}

platform::runtime::Task<std::expected<MdnsScopeEntry, HomeInventoryError>> home_mdns_scope(
    const home::HostHomePolicy& policy) {
    co_return co_await home_mdns_scope(home_setup_state(), policy);
}

}  // namespace korvane::mesh_vpn::home_setup
