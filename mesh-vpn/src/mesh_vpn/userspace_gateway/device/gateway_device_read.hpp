// The gateway as the VPN service's packet device, read side: the device
// ingress task takes, one at a time, the packets the gateway has for its
// clients, each with the Home authorization it must be sent under, or
// none.
//
// A reader without a Home binding takes the Home egress queue (what every
// Home forwarder's private stack emits) before the gateway stack's own
// output and the multicast-DNS bridge's replies. A Home item goes out only
// while its authorization is not cancelled and its forwarder is still the
// one registered for it: the forwarder in the table must hold that very
// authorization record, so packets left from a retired or replaced
// forwarder are dropped silently and the read goes on.
//
// A reader with a Home binding (a Home client on the shared device path)
// reads only the gateway stack; a packet addressed to the binding's lease
// address of its family carries the binding's authorization, any other
// packet goes out untagged, so another client's traffic never travels
// under this binding.
//
// A packet longer than the caller's buffer fails the read ("userspace
// stack produced {length} bytes above packet buffer {capacity}", "Home
// stack produced ..."); a packet that fits the buffer but not the tunnel
// MTU could never be batched: it is dropped, counted at the status hub,
// and the read goes on.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/ingress/device_ingress.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/stack/home_stack_egress.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/userspace_gateway.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

using admission::home_authorization::HomeAuthorization;

inline constexpr std::size_t kDevicePacketBuffer = 65'535;
inline constexpr std::string_view kHomeEgressClosedText = "Home egress queue closed";

// The Home session a shared-device reader sends for: its authorization
// and the lease's tunnel addresses.
struct GatewayHomeBinding {
    HomeAuthorization authorization;
    home_forwarder::stack::HomeTunnelAddresses lease;
};

struct GatewayDeviceReadLimits {
    // The caller's packet buffer.
    std::size_t buffer_capacity = kDevicePacketBuffer;
    // The tunnel MTU the batches are built for.
    std::uint16_t tunnel_mtu = 1500;
    // Where dropped over-MTU packets are counted; may be null.
    std::shared_ptr<telemetry::StatusHub> status_hub;
};

struct GatewayDevicePacket {
    GatewayPacket packet;
    std::optional<HomeAuthorization> authorization;
};

// None when `cancel` fired first (no packet is taken then).
platform::runtime::Task<std::expected<std::optional<GatewayDevicePacket>, ServiceError>> read_gateway_device_packet(
    UserspaceGatewayPtr gateway, GatewayDeviceReadLimits limits, platform::runtime::CancellationToken cancel,
    std::optional<GatewayHomeBinding> binding);

// The gateway as the device ingress's packet source: reads without a Home
// binding (a host's ingress holds none).
std::shared_ptr<service::ingress::GatewayPacketSource> gateway_packet_source(UserspaceGatewayPtr gateway,
                                                                             GatewayDeviceReadLimits limits);

// Whether `packet`'s destination is `lease`'s address of its family.
bool addressed_to_lease(std::span<const std::uint8_t> packet, const home_forwarder::stack::HomeTunnelAddresses& lease);

}  // namespace korvane::mesh_vpn::userspace_gateway
