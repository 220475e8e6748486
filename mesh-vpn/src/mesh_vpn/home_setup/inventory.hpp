// The Home host's network inventory: which of the machine's interfaces can
// carry the home network, the addresses and connected networks of each, the
// DNS resolvers the host uses, and the check of the Home host policy's
// selected interface against it. The rules here are plain functions of what
// the kernel and the resolver files reported; the survey (survey.hpp) reads
// those and calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home/home_records.hpp"
#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "mesh_vpn/home_setup/interfaces.hpp"
#include "mesh_vpn/home_setup/inventory_error.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_setup {

using platform::records::IpAddress;
using platform::records::IpNetwork;
using platform::records::SocketAddress;

// Bounds of one inventory, summed over its entries.
inline constexpr std::size_t kMaxInventoryAddresses = 32;
inline constexpr std::size_t kMaxInventoryNetworks = 64;
inline constexpr std::size_t kMaxResolverCandidates = 32;

// The usable addresses and networks of one interface, each sorted (IPv4
// first, then by value; networks then by prefix length) and without
// duplicates.
struct InterfaceNetworks {
    std::vector<IpAddress> addresses;
    std::vector<IpNetwork> networks;
};

// The usable addresses of one interface and the networks they sit in.
// Skipped: unspecified, loopback, IPv4 broadcast and link-local (169.254/16),
// IPv6 link-local (fe80::/10), multicast, and an address whose network
// `validate_approved_network` refuses. A /32 or /128 network inside a wider
// network of the list is dropped (its address stays). More than 32
// addresses: AddressBoundExceeded; else more than 64 networks:
// NetworkBoundExceeded.
std::expected<InterfaceNetworks, HomeInventoryError> collect_interface_networks(
    std::span<const IpNetwork> interface_addresses);

// Where a resolver candidate was found.
enum class ResolverSource : std::uint8_t {
    ResolvedLink = 0,        // a per-link server reported by systemd-resolved
    ResolvedResolvConf = 1,  // /run/systemd/resolve/resolv.conf
    SystemResolvConf = 2,    // /etc/resolv.conf
};

struct ResolverCandidate {
    std::optional<std::string> link;
    SocketAddress address;  // port 53; IPv6 without scope
    bool loopback = false;  // 127.0.0.0/8 or ::1
    ResolverSource source = ResolverSource::ResolvedLink;
    friend bool operator==(const ResolverCandidate&, const ResolverCandidate&) = default;
};

// Adds `address` as a candidate unless it is unspecified or multicast, or
// a duplicate (without a link: any candidate of the same address; with a
// link: one of the same address and link). A 33rd candidate is
// ResolverBoundExceeded.
std::expected<void, HomeInventoryError> add_resolver_candidate(std::vector<ResolverCandidate>& candidates,
                                                               const IpAddress& address, ResolverSource source,
                                                               std::optional<std::string_view> link);

// A total order: address (IPv4 first, then bytes), then link (none first),
// then source.
void sort_resolver_candidates(std::vector<ResolverCandidate>& candidates);

// One eligible interface: an Ethernet-type link (Ethernet, Wi-Fi, their
// bridges and bonds, and virtual Ethernet) with a 6-byte hardware address
// that is not loopback. Tunnels and other point-to-point links are left out.
struct HomeInventoryEntry {
    std::uint32_t index = 0;
    home::HomeInterfaceSelection identity;  // the Hardware form on Linux
    std::vector<IpAddress> addresses;
    std::vector<IpNetwork> connected_networks;
    // An address is still tentative (duplicate address detection): the
    // networks it shows may not be all it will connect. Whether the link is
    // up is the multicast-DNS scope's concern, not the inventory's.
    bool pending = false;

    const std::string& name() const;
};

using HomeInventory = std::vector<HomeInventoryEntry>;

// Builds the inventory from the machine's interface list: eligible
// interfaces only, sorted by name. A 17th eligible interface is
// TooManyInterfaces; the running totals of addresses and networks are
// bounded as above.
std::expected<HomeInventory, HomeInventoryError> build_home_inventory(std::span<const HomeInterface> interfaces);

// Binary search by name; SelectedInterfaceIneligible when absent.
std::expected<const HomeInventoryEntry*, HomeInventoryError> find_selected_interface(const HomeInventory& inventory,
                                                                                     std::string_view name);

// The policy's selected interface against the inventory: the approved
// networks valid (else InvalidPolicy with the validation's text), the
// interface present (SelectedInterfaceIneligible), the same identity
// (SelectedInterfaceChanged), no connected network that is not approved
// (SelectedNetworksChanged), every approved network connected and the entry
// not pending (ApprovedNetworksPending). Gives the matching entry.
std::expected<const HomeInventoryEntry*, HomeInventoryError> evaluate_selected_interface(
    const home::HostHomePolicy& policy, const HomeInventory& inventory);

// The gateway's view of the host policy: a copy with its approved networks
// as merged address ranges (ranges that only touch stay apart).
struct GatewayPolicyView {
    home::HostHomePolicy policy;
    home_helper::protocol::AddressRangeSet approved_ranges;
};
std::shared_ptr<const GatewayPolicyView> gateway_policy_view(const home::HostHomePolicy& policy);

// The words of a service error without its kind's prefix ("Home policy
// requires an approved network", not "configuration error: ...").
std::string service_error_words(const errors::ServiceError& error);

// The order of addresses: IPv4 first, then the address bytes (an IPv6
// scope is not looked at); and the equality that goes with it.
bool address_less(const IpAddress& a, const IpAddress& b);
bool same_address(const IpAddress& a, const IpAddress& b);

// The order of connected networks: family, address bytes, prefix length.
bool network_less(const IpNetwork& a, const IpNetwork& b);

}  // namespace korvane::mesh_vpn::home_setup
