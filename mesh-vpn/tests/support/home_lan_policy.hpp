// Test helper: the client Home policy of a Home on its LAN. Header only,
// without GoogleTest (the fuzz targets use it too).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/home_helper/policy_validation.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "support/ip_values.hpp"

namespace korvane::test_support {

// The client Home policy of a Home whose network is 192.168.50.0/24 and
// fd00:50::/64, with the two virtual DNS endpoints and their host routes.
inline std::shared_ptr<const mesh_vpn::home_helper::HomeNetworkPolicy> home_lan_policy() {
    auto policy = std::make_shared<mesh_vpn::home_helper::HomeNetworkPolicy>();
    policy->routes =
        std::make_shared<const std::vector<platform::records::IpNetwork>>(std::vector<platform::records::IpNetwork>{
            net("192.168.50.0/24"), net("fd00:50::/64"), net("10.77.0.1/32"), net("fd77:a4c1:5e29::1/128")});
    policy->virtual_dns_endpoints = {ip("10.77.0.1"), ip("fd77:a4c1:5e29::1")};
    return policy;
}

// The host's acceptance of a client on `tunnel_ipv4` and `tunnel_ipv6` of
// that Home, its attempt and session identifiers `id` repeated.
inline std::shared_ptr<const mesh_vpn::vpn_messages::HomeAcceptance> home_lan_acceptance(std::string_view tunnel_ipv4,
                                                                                         std::string_view tunnel_ipv6,
                                                                                         std::uint8_t id) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(id);
    return std::make_shared<const mesh_vpn::vpn_messages::HomeAcceptance>(
        mesh_vpn::vpn_messages::HomeAcceptance{.tunnel_ipv4 = ip(tunnel_ipv4),
                                               .tunnel_ipv6 = ip(tunnel_ipv6),
                                               .attempt_id = *mesh_vpn::home::HomeAttemptId::require(bytes),
                                               .session_id = *mesh_vpn::home::HomeSessionId::require(bytes),
                                               .policy = *home_lan_policy(),
                                               .host_name = std::nullopt,
                                               .dns_observation = std::nullopt,
                                               .home_internet = std::nullopt});
}

}  // namespace korvane::test_support
