// Test helper: the client Home policy of a Home on its LAN. Header only,
// without GoogleTest (the fuzz targets use it too).
#pragma once

#include <memory>
#include <vector>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "support/ip_values.hpp"

namespace korvane::test_support {

// The client Home policy of a Home whose network is 192.168.50.0/24 and
// fd00:50::/64, with the two virtual DNS endpoints and their host routes.
inline std::shared_ptr<const mesh_vpn::home_helper::HomeNetworkPolicy> home_lan_policy() {
    auto policy = std::make_shared<mesh_vpn::home_helper::HomeNetworkPolicy>();
    policy->routes = std::make_shared<const std::vector<platform::records::IpNetwork>>(
        std::vector<platform::records::IpNetwork>{net("192.168.50.0/24"), net("fd00:50::/64"), net("10.77.0.1/32"),
                                                  net("fd77:a4c1:5e29::1/128")});
    policy->virtual_dns_endpoints = {ip("10.77.0.1"), ip("fd77:a4c1:5e29::1")};
    return policy;
}

}  // namespace korvane::test_support
