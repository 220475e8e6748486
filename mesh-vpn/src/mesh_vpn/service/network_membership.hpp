// Whether a packet's address lies in one of a list of IP networks, as the
// Home packet classification of the user-space gateway asks for every
// packet. The caller's record keeps a cache that is filled once, from the
// first list it is given, with that list's merged address ranges; later
// calls with the same shared list answer by one binary search and allocate
// nothing. A call with any other list builds its ranges for that call only.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "mesh_vpn/home_helper/protocol/address_range_set.hpp"
#include "platform/records/value_types.hpp"
#include "tcpip/ip_wire/ip_address.hpp"

namespace korvane::mesh_vpn::service {

// Shared and never changed once made; a null list holds no network. Prefix
// lengths are within their family (lists come from checked policies).
using NetworkList = std::shared_ptr<const std::vector<platform::records::IpNetwork>>;

class NetworkListCache {
public:
    NetworkListCache() = default;
    NetworkListCache(const NetworkListCache&) = delete;
    NetworkListCache& operator=(const NetworkListCache&) = delete;

private:
    friend bool networks_contain_address(NetworkListCache& cache, const NetworkList& networks,
                                         const tcpip::ip_wire::IpAddress& address);

    std::once_flag filled_;
    // Held, so that no later list can take its place in memory and pass for it.
    NetworkList list_;
    home_helper::protocol::AddressRangeSet ranges_;
};

// True when a network of the address's family contains it.
bool networks_contain_address(NetworkListCache& cache, const NetworkList& networks,
                              const tcpip::ip_wire::IpAddress& address);

}  // namespace korvane::mesh_vpn::service
