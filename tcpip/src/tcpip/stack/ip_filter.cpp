/*
 * Admits a packet only when its source and its destination are both unicast.
 */
#include "tcpip/stack/ip_filter.hpp"

namespace korvane::tcpip::stack {

bool default_address_filter(const ip_wire::IpAddress& source, const ip_wire::IpAddress& destination) {
    return source.is_unicast() && destination.is_unicast();
}

}  // namespace korvane::tcpip::stack
