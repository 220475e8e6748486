// The `nameserver` lines of a resolver configuration (resolv.conf), read the
// one way both the gateway's server list and the Home host's resolver
// survey read them.
#pragma once

#include <functional>
#include <string_view>

#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::home_setup {

// Hands `visit` the address of each counting line, in file order, until it
// answers false. Lines end at a line feed (a carriage return before it is
// dropped); a line that is not valid UTF-8 is skipped; the others split
// into fields at Unicode white space. A line counts when its first field is
// exactly "nameserver" and its second reads as a dotted-quad IPv4 or a plain
// IPv6 address (a zone suffix such as "%eth0" does not read).
void visit_resolv_conf_nameservers(std::string_view text,
                                   const std::function<bool(const platform::records::IpAddress&)>& visit);

}  // namespace korvane::mesh_vpn::home_setup
