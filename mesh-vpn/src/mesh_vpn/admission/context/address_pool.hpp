// The VPN host address pool: the tunnel IPv4 addresses 10.77.0.2 to
// 10.77.0.254 that admissions lease (10.77.0.1 is the gateway and virtual
// DNS address and never leased), each with its IPv6 twin fd77:a4c1:5e29::k
// for 10.77.0.k. An allocation is a move-only `AddressLease` that gives its
// address back exactly once, when it is dropped, unless its holder gave up
// the address with `forget`.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::admission {

using tcpip::ip_wire::Ipv4Address;
using tcpip::ip_wire::Ipv6Address;

inline constexpr Ipv4Address kVpnGatewayAddress{10, 77, 0, 1};
inline constexpr Ipv4Address kFirstLeasedAddress{10, 77, 0, 2};
inline constexpr Ipv4Address kLastLeasedAddress{10, 77, 0, 254};
inline constexpr std::size_t kLeasedAddressCount = 253;

// fd77:a4c1:5e29::k for 10.77.0.k.
constexpr Ipv6Address tunnel_ipv6_twin(Ipv4Address address) {
    return Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, address.octets()[3]);
}

class VpnHostAddressPool {
public:
    VpnHostAddressPool();
    VpnHostAddressPool(const VpnHostAddressPool&) = delete;
    VpnHostAddressPool& operator=(const VpnHostAddressPool&) = delete;

    std::size_t free_count() const;
    bool is_free(Ipv4Address address) const;

private:
    friend class AddressLease;
    friend std::optional<class AddressLease> allocate_vpn_host_address(const std::shared_ptr<VpnHostAddressPool>&);
    friend void release_vpn_host_address(VpnHostAddressPool&, Ipv4Address);

    mutable std::mutex mutex_;
    std::set<std::uint32_t> free_;
};

// One leased address and the pool it goes back to.
class AddressLease {
public:
    AddressLease(AddressLease&& other) noexcept : pool_(std::move(other.pool_)), address_(other.address_) {}
    AddressLease& operator=(AddressLease&& other) noexcept;
    AddressLease(const AddressLease&) = delete;
    AddressLease& operator=(const AddressLease&) = delete;
    ~AddressLease() { give_back(); }

    Ipv4Address address() const { return address_; }
    Ipv6Address ipv6() const { return tunnel_ipv6_twin(address_); }
    // Whether this lease still returns its address when dropped.
    bool holds() const { return pool_ != nullptr; }
    // Gives up the address without returning it (another owner has it).
    void forget() noexcept { pool_.reset(); }

private:
    friend std::optional<AddressLease> allocate_vpn_host_address(const std::shared_ptr<VpnHostAddressPool>&);
    AddressLease(std::shared_ptr<VpnHostAddressPool> pool, Ipv4Address address)
        : pool_(std::move(pool)), address_(address) {}
    void give_back() noexcept;

    std::shared_ptr<VpnHostAddressPool> pool_;
    Ipv4Address address_;
};

std::shared_ptr<VpnHostAddressPool> new_vpn_host_address_pool();

// The lowest free address, or none when all 253 are leased.
std::optional<AddressLease> allocate_vpn_host_address(const std::shared_ptr<VpnHostAddressPool>& pool);

// Puts an address of the leased range back; one already free stays free.
void release_vpn_host_address(VpnHostAddressPool& pool, Ipv4Address address);

}  // namespace korvane::mesh_vpn::admission
