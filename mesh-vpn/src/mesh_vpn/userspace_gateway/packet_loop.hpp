// The service loop as the user-space gateway runs it: the same loop the
// TUN and device-less services run (`run_service_loop_task`), with the
// gateway in the packet device's place. Messages are sorted, admission
// work goes to the lanes and control messages are answered exactly as
// there; what is the gateway's own is where the packets of a batch go:
//
// - a classic client's packets, once parsed and checked against its
//   lease, are written into the gateway: a multicast-DNS query (UDP to
//   224.0.0.251 or ff02::fb port 5353) to the multicast-DNS bridge, every
//   other packet into the shared user-space stack; a failure is WARN "VPN
//   gateway packet delivery failed" (target `mesh_vpn::service::classic`);
// - a Home client's packets, once checked against its lease, take the
//   session's Home data path: on the forwarder path the packet's source
//   must be the authorization's tunnel address of its family ("Home packet
//   source does not match its authorization"), a forwarder must be
//   registered under the authorization's Home session ("Home forwarder is
//   not current") and must run under that very authorization ("Home
//   packet authorization does not own its stack"); it is then fed to that
//   forwarder under the Home authorization. On the shared device path the
//   session's current authorization must still be the one the batch was
//   checked against ("Home TUN authorization changed") and the packet is
//   written into the gateway as a classic one is, under the authorization.
//
// The attached service runs it as the service loop of the gateway's packet
// device (`UserspaceGatewayDevice::run_packet_loop`).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/service/loop/home_batch_delivery.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway {

using errors::ServiceError;

inline constexpr std::string_view kGatewayClassicLogTarget = "mesh_vpn::service::classic";
inline constexpr std::string_view kSourceNotAuthorizedText = "Home packet source does not match its authorization";
inline constexpr std::string_view kForwarderNotCurrentText = "Home forwarder is not current";
inline constexpr std::string_view kForwarderNotOwnedText = "Home packet authorization does not own its stack";

// How a Home session's packets reach the gateway, fixed when the session
// was admitted.
enum class HomeDataPath : std::uint8_t {
    Forwarder,     // the client's own Home forwarder
    SharedDevice,  // the gateway's shared stack, as a classic client's
};

// What the packet loop needs of the user-space gateway; the gateway's
// record implements it.
class GatewayPacketTargets {
public:
    virtual ~GatewayPacketTargets() = default;
    // One packet into the shared user-space stack, waiting while its
    // inbound queue is full. Errors: "userspace gateway cancelled",
    // "userspace stack ingress failed: {error}".
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_to_stack(
        std::vector<std::uint8_t> packet) = 0;
    // One multicast-DNS query to the bridge, waiting while its queue is
    // full; "userspace gateway mDNS queue closed" once the bridge ended.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_to_mdns_bridge(
        std::vector<std::uint8_t> packet) = 0;
    // The Home forwarder registered under a Home session identifier, null
    // when none is; an error when the forwarder state cannot be read
    // ("Home forwarder state is unavailable").
    virtual std::expected<home_forwarder::HomeForwarderPtr, ServiceError> find_home_forwarder(
        const home_forwarder::HomeForwarderKey& key) = 0;
    // The data path of the session `entry` holds.
    virtual HomeDataPath home_data_path(const mesh_vpn::admission::AdmissionEntry& entry) const {
        (void)entry;
        return HomeDataPath::Forwarder;
    }
};

// The lookup of `GatewayPacketTargets::find_home_forwarder` over the
// gateway's Home forwarding context.
std::expected<home_forwarder::HomeForwarderPtr, ServiceError> find_registered_home_forwarder(
    const home_forwarder::HomeForwarderRegistry& registry, const home_forwarder::HomeForwarderKey& key);

// The gateway's packet write: a multicast-DNS query to the bridge, any
// other packet into the shared stack.
platform::runtime::Task<std::expected<void, ServiceError>> write_gateway_packet(GatewayPacketTargets& gateway,
                                                                                std::span<const std::uint8_t> packet);

// The gateway in the packet device's place: classic packets through
// `write_gateway_packet`.
std::shared_ptr<service::loop::InboundPacketDevice> gateway_inbound_device(
    std::shared_ptr<GatewayPacketTargets> gateway);

// The gateway's sink of Home packets (both data paths, as above).
std::shared_ptr<service::loop::HomePacketSink> gateway_home_sink(std::shared_ptr<GatewayPacketTargets> gateway);

// The service loop task over the gateway: `context` as for any host
// (role, inbox, hub, MTU, gateway admission, classic handling, workers),
// its packet device, Home batch delivery and classic log target filled in
// here from `gateway` and `bind`. Success on shutdown, else the error that
// ends the service ("mesh incoming queue closed", ...).
platform::runtime::Task<std::expected<void, ServiceError>> run_userspace_gateway_packet_loop(
    service::loop::ServiceLoopContext context, std::shared_ptr<GatewayPacketTargets> gateway,
    service::loop::HomeBatchBinder bind);

}  // namespace korvane::mesh_vpn::userspace_gateway
