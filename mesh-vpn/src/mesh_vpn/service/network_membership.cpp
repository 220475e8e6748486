#include "mesh_vpn/service/network_membership.hpp"

#include <span>

namespace korvane::mesh_vpn::service {

namespace {

using home_helper::protocol::AddressRangeSet;

AddressRangeSet ranges_of(const NetworkList& networks) {
    if (!networks) return AddressRangeSet();
    return home_helper::protocol::range_set_from_prefixes(std::span<const platform::records::IpNetwork>(*networks));
}

// The address as a number of its family, IPv4 in the low 32 bits.
unsigned __int128 address_value(const tcpip::ip_wire::IpAddress& address) {
    unsigned __int128 value = 0;
    for (const std::uint8_t byte : address.bytes())
        value = (value << 8) | byte;
    return value;
}

}  // namespace

bool networks_contain_address(NetworkListCache& cache, const NetworkList& networks,
                              const tcpip::ip_wire::IpAddress& address) {
    std::call_once(cache.filled_, [&] {
        cache.list_ = networks;
        cache.ranges_ = ranges_of(networks);
    });
    const bool v6 = address.is_ipv6();
    const auto value = address_value(address);
    if (networks == cache.list_) return home_helper::protocol::range_set_contains(cache.ranges_, v6, value);
    return home_helper::protocol::range_set_contains(ranges_of(networks), v6, value);
}

}  // namespace korvane::mesh_vpn::service
