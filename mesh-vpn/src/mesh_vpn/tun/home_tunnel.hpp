// The Home tunnel of the privileged service: a layer-3 TUN interface that
// carries bare IP packets (no packet-information header), created over
// /dev/net/tun with its name, MTU, one IPv4 address (/24) and one IPv6
// address (/64), and up, so that routes through it can be added at once. The
// service keeps the descriptor for the Home connection's life; closing the
// last descriptor of the device removes the interface. Blocking; for the
// Home activation's workers.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/records/value_types.hpp"

namespace korvane::mesh_vpn::tun {

// Appended to the cause when the device cannot be made.
inline constexpr std::string_view kTunnelPrivilegeHint = "; CAP_NET_ADMIN or root privileges are required";
inline constexpr std::string_view kTunnelIndexUnreadableText = "cannot read interface index: ";
inline constexpr std::string_view kTunnelNameUnreadableText = "cannot read interface name: ";
inline constexpr std::uint8_t kTunnelPrefixV4 = 24;
inline constexpr std::uint8_t kTunnelPrefixV6 = 64;

struct HomeTunnelDevice {
    std::string interface_name;  // as the kernel reports it
    std::uint32_t interface_index = 0;
    platform::io::OwnedFd device;
};

// Creates the device, sets its MTU and addresses (IPv6 without duplicate
// address detection and without an automatic link-local address) and brings
// it up. Any failure is a TUN-device error; the device is closed again (and
// so removed) when a later step fails.
std::expected<HomeTunnelDevice, errors::ServiceError> create_home_tunnel(std::string_view name, std::uint16_t mtu,
                                                                         const platform::records::IpAddress& ipv6,
                                                                         const platform::records::IpAddress& ipv4);

}  // namespace korvane::mesh_vpn::tun
