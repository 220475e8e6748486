// The delivery of Home-session packet batches in the service loop: a Home
// client's packets from its host and a Home host's packets from its
// clients. One body serves every packet device; where the packets go is
// the device's `HomePacketSink`.
//
// A batch belongs to a Home session when its sender holds one: on a client
// the service's current Home authorization (the sender is the configured
// gateway, which the loop checked), on a host the Home lease of the
// sender's admitted entry. A batch without one, without an authenticated
// peer session, or whose peer session is no longer the sender's live one
// is dropped whole: every packet counted, one line logged. Otherwise each
// packet in order is
//
// 1. parsed against the tunnel MTU (WARN "remote tunnel packet dropped");
// 2. checked against the session's lease in its direction (towards the
//    client on a client, from the client on a host) while the
//    authorization it was bound to is still the session's; on a host the
//    first packet that passes also confirms the client's lease (WARN
//    "remote tunnel policy drop");
// 3. matched once more against the expected authorization and direction
//    and handed to the sink: written to the device under the Home
//    authorization on a client, fed to the host device's Home forwarding
//    on a host. A packet not taken is a silent drop; an error is a drop
//    with WARN "Home packet delivery rejected".
//
// A sampled packet (one in sixteen by digest, while the packet-path trace
// is on) gets the trace events "vpn_device_write_started" and
// "vpn_device_write_returned" ("accepted", "refused" or "failed").
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/home_service/packet_checks.hpp"
#include "mesh_vpn/service/home/home_renewal.hpp"
#include "mesh_vpn/service/loop/service_loop.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::service::loop {

using mesh_vpn::admission::home_authorization::HomeAuthorization;

inline constexpr std::string_view kHomeDeliveryRejectedText = "Home packet delivery rejected";
inline constexpr std::string_view kNoHomeForwardingText = "Packet device does not support Home forwarding";
inline constexpr std::string_view kHomeTunAuthorizationChangedText = "Home TUN authorization changed";
inline constexpr std::string_view kLeaseNotHomeText = "client lease is not a Home admission";
inline constexpr std::string_view kHomePacketAuthorizationChangedText = "Home packet authorization changed";
inline constexpr std::string_view kHomePacketMissingAuthorizationText = "Home packet is missing authorization";
inline constexpr std::string_view kHomeLeaseWithoutPolicyText = "Home lease carries no admitted policy";

// The trace stages and outcomes of a Home packet's device write.
inline constexpr std::string_view kDeviceWriteStartedStage = "vpn_device_write_started";
inline constexpr std::string_view kDeviceWriteReturnedStage = "vpn_device_write_returned";

// What the packet checks read of a Home lease: its tunnel addresses, the
// routes the tunnel carries, its virtual DNS endpoints and the host's own
// address, and whether DNS may go to other resolvers (any DNS kind but the
// strict one).
home_service::HomePacketContext home_packet_context(const home_service::IpAddress& tunnel_ipv4,
                                                    const home_service::IpAddress& tunnel_ipv6,
                                                    const home_helper::HomeNetworkPolicy& policy);
// The same for an admitted entry's Home lease; `State` "Home lease carries
// no admitted policy" for an entry without one.
std::expected<home_service::HomePacketContext, ServiceError> home_packet_context(
    const mesh_vpn::admission::AdmissionEntry& entry);

// A Home packet's delivery: taken (true), not taken (false), or an error.
using HomeDeliveryOutcome = std::expected<bool, ServiceError>;

// Where a packet device puts checked Home packets. `authorization` is the
// session's, bound to the batch's peer session.
class HomePacketSink {
public:
    virtual ~HomePacketSink() = default;
    // A Home client's packet from its host.
    virtual platform::runtime::Task<HomeDeliveryOutcome> deliver_to_client(const HomeAuthorization& authorization,
                                                                           std::span<const std::uint8_t> packet) = 0;
    // A Home host's packet from the client admitted as `entry`.
    virtual platform::runtime::Task<HomeDeliveryOutcome> deliver_from_client(
        const mesh_vpn::admission::AdmissionEntry& entry, const HomeAuthorization& authorization,
        const packets::ParsedTunnelPacket& packet) = 0;
};

// The sink of the TUN device (`device`): a client's packets are written
// under its Home authorization, the write racing `shutdown` (a packet cut
// short by it is not taken); a host's are refused with `State` "Packet
// device does not support Home forwarding".
std::shared_ptr<HomePacketSink> tun_home_sink(std::shared_ptr<InboundPacketDevice> device,
                                              platform::runtime::CancellationToken shutdown);

// The authorization a batch is delivered under: the session's, bound to
// the live peer session the batch came over, with whatever keeps that
// binding alive.
struct BoundHomeBatch {
    HomeAuthorization authorization;
    std::shared_ptr<const void> keep;
};
using HomeBatchBinder =
    std::function<std::expected<BoundHomeBatch, ServiceError>(const HomeAuthorization&, const mesh::EngineMessage&)>;
// The engine's binder: the message's peer session must still be the
// sender's live authenticated one.
HomeBatchBinder engine_home_batch_binder(std::shared_ptr<const mesh::MeshEngine> engine);

// What a Home batch delivery needs besides its sink.
struct HomeDeliverySettings {
    std::shared_ptr<telemetry::StatusHub> hub;
    std::uint16_t mtu = 1400;
    // Checked after each packet: once it fired the rest of the batch is
    // counted as dropped.
    platform::runtime::CancellationToken shutdown;
    HomeBatchBinder bind;
};

// A Home client's delivery: `current` is its current authorization with
// the acceptance it came with, read for every batch and every packet.
std::shared_ptr<HomeBatchDelivery> home_client_batch_delivery(
    HomeDeliverySettings settings, std::function<std::optional<home::HomeClientAuthorization>()> current,
    std::shared_ptr<HomePacketSink> sink);

// A Home host's delivery over its admission context: the sender's admitted
// entry (what the loop's sender check found) names the session.
std::shared_ptr<HomeBatchDelivery> home_host_batch_delivery(HomeDeliverySettings settings,
                                                            mesh_vpn::admission::AdmissionContextPtr admission,
                                                            std::shared_ptr<HomePacketSink> sink);

}  // namespace korvane::mesh_vpn::service::loop
