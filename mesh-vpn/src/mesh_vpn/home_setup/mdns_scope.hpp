// The multicast-DNS scope of the Home host's selected interface: the
// interface index and the addresses the Home mDNS lanes use on it, after
// checking that the interface is still the approved one. Built from the
// inventory of the shared Home setup state (survey.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_setup {

struct MdnsScopeEntry {
    std::uint32_t index = 0;
    // The interface's first usable IPv4 address.
    std::optional<asio::ip::address_v4> ipv4;
    // Its first IPv6 address in the kernel's order that is neither
    // unspecified, loopback nor multicast, a link-local one preferred;
    // never for index 0.
    std::optional<asio::ip::address_v6> ipv6;
    friend bool operator==(const MdnsScopeEntry&, const MdnsScopeEntry&) = default;
};

// Interface name to its scope; only interfaces that are up, running and
// operationally up are in it.
using MdnsScopeTable = std::unordered_map<std::string, MdnsScopeEntry, platform::hashing::KeyedHash, std::equal_to<>>;

// The scope table of the inventory's interfaces that the machine lists now.
// An interface whose hardware address differs from its entry (or has one
// where the entry has none) is SelectedInterfaceChanged; one whose usable
// addresses or networks differ is SelectedNetworksChanged. Blocking.
std::expected<MdnsScopeTable, HomeInventoryError> build_mdns_scope(const HomeInventory& inventory,
                                                                   std::span<const HomeInterface> interfaces);

class HomeSetupState;

// The selected interface's scope. Under the inventory lock: the inventory
// by the cached-inventory rule, the selected-interface check, then the
// scope table (cached with the inventory). Without a change socket nothing
// is cached: every call reads afresh, and the first such call logs the
// warning "Home multicast DNS requires interface change notifications".
// An interface missing from the table is SelectedInterfaceIneligible.
platform::runtime::Task<std::expected<MdnsScopeEntry, HomeInventoryError>> home_mdns_scope(
    HomeSetupState& state, const home::HostHomePolicy& policy);
platform::runtime::Task<std::expected<MdnsScopeEntry, HomeInventoryError>> home_mdns_scope(
    const home::HostHomePolicy& policy);

}  // namespace korvane::mesh_vpn::home_setup
