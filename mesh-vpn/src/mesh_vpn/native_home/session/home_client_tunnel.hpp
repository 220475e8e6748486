// What a Home client's service over the TUN device needs besides the
// device: the local tunnel policy that sends every packet the lease allows
// from the client to its host (and refuses the rest), and the delivery of
// the host's packet batches onto the TUN device under the client's Home
// authorization. The native Home session puts both into the attached
// service's context before it runs the TUN service.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/attached/attached_service.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/tun/tun_device.hpp"
#include "platform/runtime/cancellation.hpp"

namespace korvane::mesh_vpn::native_home::session {

inline constexpr std::string_view kHostIdentityInvalidText = "Home host identity is not a valid identity";

// Each packet, checked as leaving the client against the lease of
// `client` ("IP packet rejected: ..." otherwise), goes to `host`'s identity
// bytes; a packet without a Home authorization handle is refused with State
// "Home packet is missing authorization".
std::shared_ptr<service::ingress::LocalTunnelPolicy> home_client_tunnel_policy(
    service::home::HomeClientAuthorization client, service::queue::Destination host);

// Puts the Home client's tunnel policy and batch delivery over `tunnel`
// into `context` (its prepared engine, admission view and client
// authorization are read): Config "Home host identity is not a valid
// identity" for a host identity that does not decode, State "Home client
// authorization is unavailable" without an authorization. The delivery's
// writes race `stop`.
std::expected<void, errors::ServiceError> supply_home_client_tunnel(service::attached::AttachedServiceContext& context,
                                                                    const tun::TunPacketDevice& tunnel,
                                                                    std::shared_ptr<telemetry::StatusHub> hub,
                                                                    platform::runtime::CancellationToken stop);

}  // namespace korvane::mesh_vpn::native_home::session
