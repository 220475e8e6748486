// The service loop: the inbound half of a running VPN service. It takes the
// messages the mesh engine's inbox queued for the service one at a time,
// sorts them by kind and handles each to its end before the next:
//
// - pairing frames ("RLPA") go to the pairing host task in admission lane 0
//   (a Home host only);
// - Home control frames: on a host admission requests go to a Home
//   admission worker in the lane Home admission chooses, presence probes
//   are answered in the loop; on a client the host's acceptances and
//   rejections are taken over, and only an answer for the current
//   admission attempt counts: a stale one is counted and dropped, never
//   ending the service;
// - on a classic gateway, classic admission traffic is consumed by the
//   classic admission handling;
// - everything else is a VPN message: a control message ("RLVC") that the
//   loop drops or refuses, or a packet batch ("RLVP") whose sender is
//   authorized, whose packets are checked one by one and written to the
//   packet device.
//
// Every message or packet dropped is counted once at the status hub; a
// batch drop counts every packet and logs once. The loop ends with success
// on shutdown and with an error only for conditions that make the whole
// service invalid ("mesh incoming queue closed", a missing gateway
// admission handle, a rejection of the current authorization, ...).
//
// The loop waits on three branches, polled from a random start each pass:
// shutdown, the end of an admission lane task, and the next message. A
// device write that has to wait races shutdown, so a device that never
// becomes writable cannot hold the service up.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/admission/authenticated_identity.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/pairing/activity_log/pairing_activity_log.hpp"
#include "mesh_vpn/service/admission/admission_lanes.hpp"
#include "mesh_vpn/service/classic/classic_admission.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::tun {
class TunDevice;
}

namespace korvane::mesh_vpn::service::loop {

using errors::ServiceError;

inline constexpr std::string_view kServiceLoopLogTarget = "mesh_vpn::service";

inline constexpr std::string_view kQueueClosedText = "mesh incoming queue closed";
inline constexpr std::string_view kGatewayAdmissionUnavailableText = "gateway admission is unavailable";
inline constexpr std::string_view kHostNeedsDeviceText = "VPN host service requires a packet device";
inline constexpr std::string_view kUnexpectedHomeAdmissionText = "Unexpected Home admission";
inline constexpr std::string_view kNotGatewayText = "packet sender is not the configured gateway";
inline constexpr std::string_view kNotConnectedText = "client has not connected";
inline constexpr std::string_view kUnauthenticatedBatchText =
    "VPN packet batch did not arrive over an authenticated peer session";
inline constexpr std::string_view kNoDeviceDropText =
    "Home packets dropped while the service runs without a packet device";
inline constexpr std::string_view kNoHomeSessionText = "Home packet batch has no Home session";
inline constexpr std::string_view kWorkerFailedText = "VPN admission worker failed";
inline constexpr std::string_view kHomeAdmissionFailedText = "Home admission failed";
inline constexpr std::string_view kLaneBusyText = "VPN admission lane busy";
inline constexpr std::string_view kStaleHomeAnswerText = "stale Home admission answer dropped";

// Where packets of accepted batches go: the TUN device, or what a test or
// the user-space gateway puts in its place. A write may wait for the
// device; the loop first tries one that does not wait and races only a
// waiting write with shutdown.
class InboundPacketDevice {
public:
    virtual ~InboundPacketDevice() = default;
    // The write's outcome when it completed without waiting; none when the
    // device cannot take the packet now (the default: always wait).
    virtual std::optional<std::expected<void, ServiceError>> try_write_packet(std::span<const std::uint8_t>) {
        return std::nullopt;
    }
    virtual platform::runtime::Task<std::expected<void, ServiceError>> write_packet(
        std::span<const std::uint8_t> packet) = 0;
};

// The TUN device through `write_tun_packet`.
std::shared_ptr<InboundPacketDevice> tun_inbound_device(std::shared_ptr<tun::TunDevice> device);

// Which side of a VPN the service is.
enum class ServiceRole : std::uint8_t {
    Client,          // a client of a VPN host (Home or classic)
    HomeHost,        // admits paired Home devices
    ClassicGateway,  // admits classic clients by lists and password
};

// The Home admission answer the worker runs for one request: the decoded
// request, the identity the sender's peer session proved, and how the
// request arrived (its peer session). The answer to the client, the lease
// and the authorization are all produced inside it; an error is logged by
// the worker.
using HomeAdmissionAnswer = std::function<platform::runtime::Task<std::expected<void, ServiceError>>(
    vpn_messages::HomeAdmissionRequest, mesh_vpn::admission::AuthenticatedIdentity, mesh::DeliveryMetadata)>;

// The presence probe answer; unset, `answer_presence_probe` over the
// gateway admission handle (`presence_answer_over`).
using PresenceAnswer = std::function<platform::runtime::Task<std::expected<void, ServiceError>>(
    mesh_vpn::admission::AuthenticatedIdentity, vpn_messages::HomePresenceProbe)>;
PresenceAnswer presence_answer_over(mesh_vpn::admission::AdmissionContextPtr context);

// The pairing host task for one pairing frame (the frame, its sender and
// session in the message), started in lane 0.
using PairingHostTask = std::function<platform::runtime::Task<void>(mesh::EngineMessage)>;

// Whether the sender of `message` still has a live authenticated endpoint
// (`require_live_home_endpoint` over the engine in the service).
using LiveEndpointCheck = std::function<std::expected<void, ServiceError>(const mesh::EngineMessage&)>;

// How a Home client takes over the host's answers for its admission.
enum class HomeAnswerFit : std::uint8_t {
    Current,  // the answer of the current attempt, taken over
    Stale,    // for another attempt: counted and dropped
};
class HomeClientAnswers {
public:
    virtual ~HomeClientAnswers() = default;
    // Takes over an acceptance (the attempt's checks, the authorization
    // extended or bound); an error ends the service.
    virtual std::expected<HomeAnswerFit, ServiceError> take_acceptance(const vpn_messages::HomeAcceptance& acceptance,
                                                                       const mesh::EngineMessage& message) = 0;
    // Whether a rejection names the current authorization; an error (its
    // state is unavailable) ends the service.
    virtual std::expected<HomeAnswerFit, ServiceError> match_rejection(
        const vpn_messages::HomeRejection& rejection) = 0;
    // Records the rejection as admission evidence and cancels the current
    // authorization (every flow under it ends).
    virtual void end_current_authorization(const mesh::EngineMessage& message) = 0;
};

// Packets of batches that belong to a Home session (a Home client's
// packets from its host, a Home host's from its clients): delivered in
// order with each packet's outcome counted.
struct InboundBatchTotals {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};
class HomeBatchDelivery {
public:
    virtual ~HomeBatchDelivery() = default;
    // Delivers every packet of `batch` (sent by the peer of `message`;
    // `peer` is the sender's admitted entry on a host, null on a client):
    // each is checked, written or counted as dropped.
    virtual platform::runtime::Task<InboundBatchTotals> deliver(const mesh::EngineMessage& message,
                                                                const mesh_vpn::admission::AdmissionEntryPtr& peer,
                                                                const vpn_messages::VpnBatchPackets& batch) = 0;
};

// What the loop reads and uses; borrowed for the loop's life.
struct ServiceLoopContext {
    platform::runtime::CancellationToken shutdown;
    mesh::EngineInbox* inbox = nullptr;
    admission::AdmissionLanes* lanes = nullptr;
    ServiceRole role = ServiceRole::Client;
    std::shared_ptr<telemetry::StatusHub> hub;
    // Absent while the service runs without a packet device.
    std::shared_ptr<InboundPacketDevice> device;
    std::uint16_t mtu = 1400;
    // A host's gateway admission handle; absent is "gateway admission is
    // unavailable" wherever a host needs it.
    mesh_vpn::admission::AdmissionContextPtr gateway_admission;
    // A classic gateway's admission handling.
    std::optional<classic::ClassicGateway> classic;
    // A client's configured gateway identity.
    std::string gateway_identity;
    LiveEndpointCheck live_endpoint;
    // A Home host's workers.
    HomeAdmissionAnswer home_admission;
    PresenceAnswer presence;
    PairingHostTask pairing;
    // Where the pairing branch writes its arrival and drop lines.
    std::shared_ptr<pairing::activity_log::PairingActivityLog> pairing_activity;
    // A Home client's admission state: absent when it runs no Home session.
    std::shared_ptr<HomeClientAnswers> home_client;
    // A Home client's admission-response watch: a new value for every
    // acceptance of the current attempt.
    std::shared_ptr<platform::runtime::watch::Sender<std::uint64_t>> admission_responses;
    // Home session packets; absent: such batches are counted as dropped.
    std::shared_ptr<HomeBatchDelivery> home_batches;
    // The log target of a classic client's packet drops.
    std::string_view classic_log_target = kServiceLoopLogTarget;
};

// What a received payload is, decided in this order: a pairing frame (at
// least 8 bytes, "RLPA" at offset 4), a Home frame the service's side
// reads (a host only requests, a client any Home frame), classic admission
// traffic (a classic gateway's control messages), or a VPN message.
enum class InboundKind : std::uint8_t { PairingFrame, HomeFrame, ClassicControl, VpnMessage };
bool is_pairing_frame(std::span<const std::uint8_t> payload);
InboundKind classify_inbound(ServiceRole role, std::span<const std::uint8_t> payload);

// One pass of the loop's wait.
struct LoopShutdown {};
struct LaneEnded {
    std::optional<admission::AdmissionLaneEnd> end;  // none: no lane held a task
};
struct InboundMessage {
    std::optional<mesh::EngineMessage> message;  // none: the queue closed
};
using LoopEvent = std::variant<LoopShutdown, LaneEnded, InboundMessage>;

// The three-branch wait from a random start; the lane branch only while a
// lane holds a task. `accept_control` clear leaves control messages queued.
platform::runtime::Task<LoopEvent> poll_mesh_incoming(platform::runtime::CancellationToken shutdown,
                                                      admission::AdmissionLanes& lanes, mesh::EngineInbox& inbox,
                                                      bool accept_control);

// Handles one message to its end; an error ends the loop.
platform::runtime::Task<std::expected<void, ServiceError>> handle_inbound_message(ServiceLoopContext& context,
                                                                                  mesh::EngineMessage message);

// The loop: success on shutdown, else the error that ends the service.
// The caller (the service loop task) owns the lanes and drains them after.
platform::runtime::Task<std::expected<void, ServiceError>> run_service_loop(ServiceLoopContext& context);

// The service loop task: the loop over fresh lanes, drained before it
// returns.
platform::runtime::Task<std::expected<void, ServiceError>> run_service_loop_task(ServiceLoopContext context);

}  // namespace korvane::mesh_vpn::service::loop
