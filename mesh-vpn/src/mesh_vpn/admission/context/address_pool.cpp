/*
 * Keeps the free addresses in an ordered set under one mutex and hands them out as leases. A
 * dropped lease comes back through release_vpn_host_address, which takes that mutex, so no lease
 * may be dropped while it is held.
 */
#include "mesh_vpn/admission/context/address_pool.hpp"

namespace korvane::mesh_vpn::admission {

VpnHostAddressPool::VpnHostAddressPool() {
    for (std::uint32_t a = kFirstLeasedAddress.to_u32(); a <= kLastLeasedAddress.to_u32(); ++a)
        free_.insert(a);
}

std::size_t VpnHostAddressPool::free_count() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

bool VpnHostAddressPool::is_free(Ipv4Address address) const {
    std::lock_guard lock(mutex_);
    return free_.contains(address.to_u32());
}

AddressLease& AddressLease::operator=(AddressLease&& other) noexcept {
    if (this != &other) {
        // The address held so far goes back before the other one is taken over. Moving the pool
        // pointer empties `other`, whose destructor then returns nothing.
        give_back();
        pool_ = std::move(other.pool_);
        address_ = other.address_;
    }
    return *this;
}

void AddressLease::give_back() noexcept {
    if (!pool_) return;
    release_vpn_host_address(*pool_, address_);
    // An empty pool pointer marks the lease as spent, so a second call does nothing.
    pool_.reset();
}

std::shared_ptr<VpnHostAddressPool> new_vpn_host_address_pool() {
    return std::make_shared<VpnHostAddressPool>();
}

std::optional<AddressLease> allocate_vpn_host_address(const std::shared_ptr<VpnHostAddressPool>& pool) {
    std::lock_guard lock(pool->mutex_);
    if (pool->free_.empty()) return std::nullopt;
    // The set is ordered, so its first element is the lowest address.
    const auto lowest = pool->free_.begin();
    const auto address = Ipv4Address::from_u32(*lowest);
    pool->free_.erase(lowest);
    return AddressLease(pool, address);
}

void release_vpn_host_address(VpnHostAddressPool& pool, Ipv4Address address) {
    const auto value = address.to_u32();
    if (value < kFirstLeasedAddress.to_u32() || value > kLastLeasedAddress.to_u32()) return;
    std::lock_guard lock(pool.mutex_);
    pool.free_.insert(value);
}

}  // namespace korvane::mesh_vpn::admission
