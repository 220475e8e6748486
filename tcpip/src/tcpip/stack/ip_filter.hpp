// The address filters a stack's port applies to every inbound packet, in
// order: each answers whether a packet from its source to its destination
// may enter. The default chain holds one, `default_address_filter`.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"

#include <functional>
#include <vector>

namespace korvane::tcpip::stack {

// True: the packet may enter.
using IpFilter = std::function<bool(const ip_wire::IpAddress& source, const ip_wire::IpAddress& destination)>;
using IpFilterChain = std::vector<IpFilter>;

// Both addresses unicast: IPv4 not 0.0.0.0, not 255.255.255.255 and not in
// 224.0.0.0/4 (the rest of 240.0.0.0/4 passes); IPv6 not :: and not in
// ff00::/8.
bool default_address_filter(const ip_wire::IpAddress& source, const ip_wire::IpAddress& destination);

}  // namespace korvane::tcpip::stack
