// The classic gateway of the headless program (`mode = "gateway"` without
// Home sections): VPN clients that are no paired Home devices ask for a
// connection with the gateway password, get a tunnel lease and send their
// traffic through the gateway's kernel. The gateway makes its own TUN
// interface (the configured `interface_name` and `mtu`, 10.77.0.1/24 and
// fd77:a4c1:5e29::1/64; it needs CAP_NET_ADMIN), so the host's routing,
// forwarding and NAT, which its administrator sets up, carry the clients'
// packets onwards.
//
// `run_classic_gateway`, in order: the start check of the configuration
// (`validate_gateway_config`); the TUN interface; the admission host (the
// password hashed on the blocking pool; `start_admission_host`); the
// relay network side in the gateway role (`start_mesh_service`, its
// startup ending with the service's token); then the attached service on
// the TUN device (`run_tun_service`) with the classic admission handling
// in its service loop and the gateway host's local tunnel policy
// (`gateway_host_tunnel_policy`: a packet from the kernel goes to the
// classic client whose lease address is its destination). It runs until the token is cancelled (success) or
// the service fails; every failure before the service runs leaves nothing
// started behind (the interface goes with its descriptor).
//
// The headless readmission run (`readmit_home_service`) calls it for
// gateway mode, with the seed relays it loaded, its stop token and its
// status hub. Events: target `mesh_vpn::service`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/headless/home_readmission_service.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::headless {

// State, when the blocking job that makes the TUN interface is lost.
inline constexpr std::string_view kTunnelJobFailedText = "classic gateway tunnel worker failed";

platform::runtime::Task<std::expected<void, errors::ServiceError>> run_classic_gateway(HeadlessGatewayRun run);

}  // namespace korvane::mesh_vpn::service::headless
