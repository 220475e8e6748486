// Fixed values of the VPN tunnel and the network interfaces around it: the
// tunnel's own IPv4 and IPv6 networks with the virtual DNS endpoints inside
// them, the MTUs the tunnel interface may have, and the longest interface
// name the kernel takes. The configuration
// and Home policy checks keep other addresses out of the tunnel's networks;
// the TUN device and its routes are set up from the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane::mesh_vpn::tun {

inline constexpr std::string_view kTunnelNetworkV4 = "10.77.0.0/24";
inline constexpr std::string_view kTunnelNetworkV6 = "fd77:a4c1:5e29::/64";

// The resolver the tunnel offers in strict Home DNS: the first host of each
// tunnel network.
inline constexpr std::string_view kVirtualDnsV4 = "10.77.0.1";
inline constexpr std::string_view kVirtualDnsV6 = "fd77:a4c1:5e29::1";

// The tunnel interface's MTU: from the IPv6 minimum to Ethernet's.
inline constexpr std::uint16_t kMinMtu = 1280;
inline constexpr std::uint16_t kMaxMtu = 1500;

// The name of the Home tunnel the Korvane VPN service makes.
inline constexpr std::string_view kHomeTunnelName = "korvane0";

// IFNAMSIZ less its terminating zero.
inline constexpr std::size_t kMaxInterfaceNameBytes = 15;

}  // namespace korvane::mesh_vpn::tun
