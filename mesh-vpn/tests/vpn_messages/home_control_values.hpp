// Values of the Home control message for its tests and fuzz target: 16-byte
// IDs that differ in their first byte, and a full acceptance (every field
// set, a DNS observation included).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "support/ip_values.hpp"

namespace korvane::test_support {

// Value-initialisation zeroes all 16 bytes before the first is set, so two IDs differ exactly when
// their arguments differ: id_bytes(2) is 0x02 followed by fifteen zeros.
inline std::array<std::uint8_t, 16> id_bytes(std::uint8_t first) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = first;
    return bytes;
}

// The bytes pass through require, and value() unwraps its result, so an argument has to be one
// that require accepts.
inline mesh_vpn::home::HomeAttemptId attempt(std::uint8_t first) {
    return mesh_vpn::home::HomeAttemptId::require(id_bytes(first)).value();
}

inline mesh_vpn::home::HomeSessionId session(std::uint8_t first) {
    return mesh_vpn::home::HomeSessionId::require(id_bytes(first)).value();
}

// Neighbouring fields of like kind get different values (attempt 1 and session 2, sequence 3 and
// ordinal 4), so a mix-up between them shows in a comparison. Keep them distinct when editing.
inline mesh_vpn::vpn_messages::HomeAcceptance acceptance() {
    using namespace mesh_vpn;
    home_helper::HomeNetworkPolicy policy;
    // The two zero-length prefixes cover every IPv4 and IPv6 address. The list is const behind a
    // shared pointer, so copies of the policy share it, while each call builds a new one.
    policy.routes = std::make_shared<const std::vector<IpNetwork>>(nets({"0.0.0.0/0", "::/0"}));
    policy.home_networks = nets({"192.168.1.0/24", "fd12:3456::/64"});
    policy.virtual_dns_endpoints = ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    policy.policy_generation = 7;
    policy.mode = home_helper::HomePolicyMode::HomeInternet;
    policy.dns_kind = home_helper::HomeDnsKind::HomeWithFallback;
    // Designated initialisers must follow the declaration order of the members. The age splits
    // into whole seconds and a remainder: 2 s plus 250,000,000 ns is 2.25 s.
    return vpn_messages::HomeAcceptance{
        .tunnel_ipv4 = ip("10.77.0.23"),
        .tunnel_ipv6 = ip("fd77:a4c1:5e29::17"),
        .attempt_id = attempt(1),
        .session_id = session(2),
        .policy = policy,
        .host_name = "Living room",
        .directory_available = true,
        .dns_observation =
            home_runtime::HomeDnsObservation{.sequence = 3,
                                             .query_ordinal = 4,
                                             .transport = home_runtime::HomeDnsTransport::Tcp,
                                             .outcome = {.response_code = 0, .failed = false, .failure = std::nullopt},
                                             .age = {.seconds = 2, .nanoseconds = 250'000'000}},
        .home_internet = errors::HomeInternetAvailable{},
    };
}

}  // namespace korvane::test_support
