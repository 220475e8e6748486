// The Home tunnel's descriptor as the Korvane VPN service hands it to its
// caller: a duplicate of the service's own, close-on-exec, so that the
// caller owns and closes its copy while the service keeps the device, and
// no copy leaks into the programs the service starts.
#pragma once

#include <expected>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"

namespace korvane::mesh_vpn::tun {

// Followed by the system's error text.
inline constexpr std::string_view kTunnelShareFailedText = "cannot share the Home tunnel: ";

// A new close-on-exec descriptor of the same open device, or the TUN-device
// error kTunnelShareFailedText with the cause.
std::expected<platform::io::OwnedFd, errors::ServiceError> duplicate_tunnel_descriptor(int descriptor);

}  // namespace korvane::mesh_vpn::tun
