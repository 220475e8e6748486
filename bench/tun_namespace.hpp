// The TUN benchmarks' device: korvane0 with 10.77.0.2 and fd77::2 at the
// given MTU, in a network namespace the program enters once (it needs
// root). Made on first use and kept for the whole program; none when this
// machine gives no namespace or TUN.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

#include "mesh_vpn/tun/home_tunnel.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::bench {

inline std::optional<mesh_vpn::tun::HomeTunnelDevice>& namespace_tunnel(std::uint16_t mtu) {
    static std::optional<mesh_vpn::tun::HomeTunnelDevice> made =
        [mtu]() -> std::optional<mesh_vpn::tun::HomeTunnelDevice> {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return std::nullopt;
        if (std::system("/bin/ip link set lo up") != 0) return std::nullopt;
        auto tunnel =
            mesh_vpn::tun::create_home_tunnel("korvane0", mtu, *platform::records::parse_ip_address("fd77::2"),
                                              *platform::records::parse_ip_address("10.77.0.2"));
        if (!tunnel) return std::nullopt;
        return std::move(*tunnel);
    }();
    return made;
}

}  // namespace korvane::bench
