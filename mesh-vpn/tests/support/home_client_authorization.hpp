// A Home client's authorization as an admission leaves it, for the tests
// that run a client service without a real host's answer: a lease and an
// acceptance of one Home session (every identifier filled with `fill`),
// tunnel addresses 10.77.0.5 and fd77:a4c1:5e29::5, bound to a peer session
// that stays valid for an hour. Header only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/home/home_values.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"

namespace korvane::test_support {

inline mesh_vpn::service::home::HomeClientAuthorization home_client_authorization(
    std::shared_ptr<platform::runtime::Clock> clock, std::uint8_t fill) {
    namespace authz = mesh_vpn::admission::home_authorization;
    authz::HomeLeaseRecord lease;
    lease.home_session_id.fill(fill);
    lease.policy_generation = 3;
    std::array<std::uint8_t, 16> ids{};
    ids.fill(fill);
    mesh_vpn::home_helper::HomeNetworkPolicy policy;
    policy.policy_generation = 3;
    auto admitted = std::make_shared<const mesh_vpn::vpn_messages::HomeAcceptance>(
        mesh_vpn::vpn_messages::HomeAcceptance{.tunnel_ipv4 = asio::ip::make_address("10.77.0.5"),
                                               .tunnel_ipv6 = asio::ip::make_address("fd77:a4c1:5e29::5"),
                                               .attempt_id = *mesh_vpn::home::require_home_attempt_id(ids),
                                               .session_id = *mesh_vpn::home::require_home_session_id(ids),
                                               .policy = policy,
                                               .host_name = std::nullopt,
                                               .directory_available = false,
                                               .dns_observation = std::nullopt,
                                               .home_internet = std::nullopt});
    std::array<std::uint8_t, 32> session_key{};
    session_key.fill(fill);
    const authz::PeerSessionBinding binding{clock->now() + std::chrono::hours(1), session_key};
    return mesh_vpn::service::home::HomeClientAuthorization{
        authz::create_active_home_authorization(std::move(clock), lease, binding), std::move(admitted)};
}

}  // namespace korvane::test_support
