// The kernel tests' tunnel: korvane0 with fd77:a4c1:5e29::2 and 10.77.0.2,
// made inside the test's private network (support/private_network.hpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/tun/home_tunnel.hpp"
#include "support/private_network.hpp"

namespace korvane::test_support {

// The tunnel at `mtu`. Nothing when it could not be made: with `no_tun` set
// when this machine has no TUN for us (opening /dev/net/tun or TUNSETIFF
// refused), else with the failure recorded.
inline std::optional<mesh_vpn::tun::HomeTunnelDevice> make_test_tunnel(std::uint16_t mtu, std::string& no_tun) {
    auto tunnel = mesh_vpn::tun::create_home_tunnel("korvane0", mtu, ip("fd77:a4c1:5e29::2"), ip("10.77.0.2"));
    if (tunnel) return std::move(*tunnel);
    const std::string text = mesh_vpn::errors::to_string(tunnel.error());
    if (text.ends_with(mesh_vpn::tun::kTunnelPrivilegeHint)) {
        no_tun = text;
    } else {
        ADD_FAILURE() << text;
    }
    return std::nullopt;
}

}  // namespace korvane::test_support
