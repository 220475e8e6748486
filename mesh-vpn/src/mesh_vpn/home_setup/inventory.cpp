#include "mesh_vpn/home_setup/inventory.hpp"

#include <net/if_arp.h>

#include <algorithm>
#include <tuple>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/policy_validation.hpp"

namespace korvane::mesh_vpn::home_setup {

namespace {

using Kind = HomeInventoryError::Kind;

std::unexpected<HomeInventoryError> fail(Kind kind) {
    return std::unexpected(HomeInventoryError{kind, {}});
}

// Family first, then the address bytes as one big-endian number.
auto address_key(const IpAddress& address) {
    return std::make_tuple(address.is_v6(), home_helper::address_value(address));
}

bool same_network(const IpNetwork& a, const IpNetwork& b) {
    return same_address(a.address, b.address) && a.prefix_length == b.prefix_length;
}

bool skipped_address(const IpAddress& address) {
    if (address.is_unspecified() || address.is_multicast() || address.is_loopback()) return true;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return address.to_v4() == asio::ip::address_v4::broadcast() || (bytes[0] == 169 && bytes[1] == 254);
    }
    return address.to_v6().is_link_local();
}

// A single-address network that lies inside a wider one of the sorted list.
bool inside_wider(const IpNetwork& host, const std::vector<IpNetwork>& networks) {
    const auto host_range = home_helper::range_of(host);
    return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& other) {
        if (other.prefix_length >= host.prefix_length || other.address.is_v6() != host.address.is_v6()) return false;
        return home_helper::overlaps(home_helper::range_of(other), host_range);
    });
}

bool eligible(const HomeInterface& interface) {
    return !interface.loopback && interface.link_type == ARPHRD_ETHER && interface.hardware_address.has_value();
}

IpAddress unscoped(const IpAddress& address) {
    if (address.is_v4()) return address;
    return asio::ip::address_v6(address.to_v6().to_bytes());
}

}  // namespace

std::string service_error_words(const errors::ServiceError& error) {
    if (const auto* config = std::get_if<errors::ServiceError::Config>(&error.kind)) return config->text;
    if (const auto* protocol = std::get_if<errors::ServiceError::Protocol>(&error.kind)) return protocol->text;
    return errors::to_string(error);
}

bool address_less(const IpAddress& a, const IpAddress& b) {
    return address_key(a) < address_key(b);
}

bool same_address(const IpAddress& a, const IpAddress& b) {
    return address_key(a) == address_key(b);
}

bool network_less(const IpNetwork& a, const IpNetwork& b) {
    return std::make_tuple(a.address.is_v6(), home_helper::address_value(a.address), a.prefix_length) <
           std::make_tuple(b.address.is_v6(), home_helper::address_value(b.address), b.prefix_length);
}

std::expected<InterfaceNetworks, HomeInventoryError> collect_interface_networks(
    std::span<const IpNetwork> interface_addresses) {
    InterfaceNetworks out;
    for (const bool v6 : {false, true}) {
        for (const auto& entry : interface_addresses) {
            if (entry.address.is_v6() != v6 || skipped_address(entry.address)) continue;
            if (entry.prefix_length > (v6 ? 128 : 32)) continue;
            const auto network = home_helper::canonical_prefix(IpNetwork{unscoped(entry.address), entry.prefix_length});
            if (!home_helper::validate_approved_network(network)) continue;
            out.addresses.push_back(unscoped(entry.address));
            out.networks.push_back(network);
        }
    }
    std::sort(out.addresses.begin(), out.addresses.end(), address_less);
    out.addresses.erase(std::unique(out.addresses.begin(), out.addresses.end(), same_address), out.addresses.end());
    std::sort(out.networks.begin(), out.networks.end(), network_less);
    out.networks.erase(std::unique(out.networks.begin(), out.networks.end(), same_network), out.networks.end());
    const auto sorted = out.networks;
    std::erase_if(out.networks, [&](const IpNetwork& network) {
        const bool single = network.prefix_length == (network.address.is_v4() ? 32 : 128);
        return single && inside_wider(network, sorted);
    });
    if (out.addresses.size() > kMaxInventoryAddresses) return fail(Kind::AddressBoundExceeded);
    if (out.networks.size() > kMaxInventoryNetworks) return fail(Kind::NetworkBoundExceeded);
    return out;
}

std::expected<void, HomeInventoryError> add_resolver_candidate(std::vector<ResolverCandidate>& candidates,
                                                               const IpAddress& address, ResolverSource source,
                                                               std::optional<std::string_view> link) {
    if (address.is_unspecified() || address.is_multicast()) return {};
    const IpAddress plain = unscoped(address);
    const bool duplicate = std::any_of(candidates.begin(), candidates.end(), [&](const ResolverCandidate& existing) {
        if (!same_address(existing.address.address, plain)) return false;
        return !link || (existing.link && *existing.link == *link);
    });
    if (duplicate) return {};
    if (candidates.size() >= kMaxResolverCandidates) return fail(Kind::ResolverBoundExceeded);
    ResolverCandidate candidate;
    if (link) candidate.link = std::string(*link);
    candidate.address = SocketAddress{plain, 53};
    candidate.loopback = plain.is_loopback();
    candidate.source = source;
    candidates.push_back(std::move(candidate));
    return {};
}

void sort_resolver_candidates(std::vector<ResolverCandidate>& candidates) {
    std::sort(candidates.begin(), candidates.end(), [](const ResolverCandidate& a, const ResolverCandidate& b) {
        return std::make_tuple(address_key(a.address.address), a.link.has_value(), std::cref(a.link), a.source) <
               std::make_tuple(address_key(b.address.address), b.link.has_value(), std::cref(b.link), b.source);
    });
}

const std::string& HomeInventoryEntry::name() const {
    return std::visit([](const auto& form) -> const std::string& { return form.name; }, identity);
}

std::expected<HomeInventory, HomeInventoryError> build_home_inventory(std::span<const HomeInterface> interfaces) {
    HomeInventory inventory;
    std::size_t addresses = 0;
    std::size_t networks = 0;
    for (const auto& interface : interfaces) {
        if (!eligible(interface)) continue;
        if (inventory.size() == kMaxHomeInterfaces) return fail(Kind::TooManyInterfaces);
        auto collected = collect_interface_networks(interface.addresses);
        if (!collected) return std::unexpected(std::move(collected.error()));
        networks += collected->networks.size();
        if (networks > kMaxInventoryNetworks) return fail(Kind::NetworkBoundExceeded);
        addresses += collected->addresses.size();
        if (addresses > kMaxInventoryAddresses) return fail(Kind::AddressBoundExceeded);
        HomeInventoryEntry entry;
        entry.index = interface.index;
        entry.identity = home::HardwareInterface{interface.name, *interface.hardware_address};
        entry.addresses = std::move(collected->addresses);
        entry.connected_networks = std::move(collected->networks);
        entry.pending = interface.addresses_pending;
        inventory.push_back(std::move(entry));
    }
    std::sort(inventory.begin(), inventory.end(),
              [](const HomeInventoryEntry& a, const HomeInventoryEntry& b) { return a.name() < b.name(); });
    return inventory;
}

std::expected<const HomeInventoryEntry*, HomeInventoryError> find_selected_interface(const HomeInventory& inventory,
                                                                                     std::string_view name) {
    const auto found = std::lower_bound(
        inventory.begin(), inventory.end(), name,
        [](const HomeInventoryEntry& entry, std::string_view key) { return std::string_view(entry.name()) < key; });
    if (found == inventory.end() || found->name() != name) return fail(Kind::SelectedInterfaceIneligible);
    return &*found;
}

std::expected<const HomeInventoryEntry*, HomeInventoryError> evaluate_selected_interface(
    const home::HostHomePolicy& policy, const HomeInventory& inventory) {
    if (auto valid = home_helper::validate_approved_networks(policy); !valid) {
        return std::unexpected(HomeInventoryError::invalid_policy(service_error_words(valid.error())));
    }
    const std::string& name =
        std::visit([](const auto& form) -> const std::string& { return form.name; }, policy.selected_interface);
    auto found = find_selected_interface(inventory, name);
    if (!found) return found;
    const HomeInventoryEntry& entry = **found;
    if (entry.identity != policy.selected_interface) return fail(Kind::SelectedInterfaceChanged);
    std::size_t approved_connected = 0;
    for (const auto& approved : policy.approved_networks) {
        const auto& connected = entry.connected_networks;
        const auto at = std::lower_bound(connected.begin(), connected.end(), approved, network_less);
        if (at != connected.end() && same_network(*at, approved)) ++approved_connected;
    }
    if (approved_connected != entry.connected_networks.size()) return fail(Kind::SelectedNetworksChanged);
    if (approved_connected != policy.approved_networks.size() || entry.pending) {
        return fail(Kind::ApprovedNetworksPending);
    }
    return &entry;
}

std::shared_ptr<const GatewayPolicyView> gateway_policy_view(const home::HostHomePolicy& policy) {
    return std::make_shared<const GatewayPolicyView>(
        GatewayPolicyView{policy, home_helper::protocol::range_set_from_prefixes(policy.approved_networks)});
}

}  // namespace korvane::mesh_vpn::home_setup
