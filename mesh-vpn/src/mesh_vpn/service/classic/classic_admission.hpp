// The classic gateway's side of the service loop: VPN control messages of
// classic clients (clients that are not paired Home devices) sorted and
// handed to an admission lane, the admission job that decides, keeps the
// client's lease and answers, and the refusal a Home host sends instead.
//
// `handle_classic_admission` runs in the service loop for every message
// that is no Home frame. Only messages that came over an authenticated peer
// session are looked at as control messages: any other connection request
// is dropped and counted before any list, password or lease work, since the
// lists, the attempt limiter and the leases are keyed by the sender's
// identity. A request goes to lane 1 when the sender holds a live lease,
// else to lane 2 when password access is on, else to lane 0; on a Home host
// it goes to lane 3 and is refused.
//
// `serve_classic_admission` tests the allow and deny lists, checks the VPN
// host password (a readmission with the password of its live lease is let
// through on the lease's keyed digest without a new verification), tests
// the lists again under the lease table's write lock, reuses the client's
// live lease or leases a new address, and answers. The acceptance is
// encoded before a new lease is inserted, so an address is never held for
// a client that gets no answer. Every refusal is answered; the client reads
// the error's own text for a `Security` refusal and "VPN host could not
// validate the connection" for any other, while the host logs the error.
// The password and its copies are wiped once checked and never logged.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/admission/admission_lanes.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "mesh_vpn/vpn_messages/vpn_control.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::classic {

inline constexpr std::string_view kClassicLogTarget = "mesh_vpn::service::classic";
inline constexpr std::string_view kServiceLogTarget = "mesh_vpn::service";

inline constexpr std::size_t kFreshAdmissionLane = 0;
inline constexpr std::size_t kLiveLeaseLane = 1;
inline constexpr std::size_t kPasswordAdmissionLane = 2;

inline constexpr std::string_view kAcceptedText = "Connected";
inline constexpr std::string_view kNotValidatedText = "VPN host could not validate the connection";
inline constexpr std::string_view kHomeOnlyText =
    "This Korvane host serves paired Home devices only. Pair this device with the host again.";

// How an answer leaves: circuit-only to the client (`send_circuit_only` of
// the mesh engine in the service; tests put their own).
using ClassicReplySend =
    std::function<platform::runtime::Task<std::expected<mesh::DeliveryReceipt, errors::ServiceError>>(
        mesh::PeerIdentity, std::vector<std::uint8_t>)>;

// The mesh engine's circuit-only send.
ClassicReplySend mesh_reply_send(std::shared_ptr<mesh::MeshEngine> engine);

// What the classic handling of one service needs.
struct ClassicGateway {
    mesh_vpn::admission::AdmissionContextPtr context;
    ClassicReplySend reply;
    std::shared_ptr<telemetry::StatusHub> hub;
};

// The admission work item: the request's routes and its password, kept
// in a `SecretText` that wipes it whichever way the job ends (a job
// dropped by a busy lane included).
struct ClassicAdmissionJob {
    mesh_vpn::admission::AuthenticatedIdentity sender;
    std::vector<platform::records::IpNetwork> routes;
    std::optional<config::SecretText> password;  // none when absent or empty
    mesh_vpn::admission::AdmissionContextPtr context;
    ClassicReplySend reply;
    std::shared_ptr<telemetry::StatusHub> hub;
};

// The job for a decoded request; the request's own copy of the password
// is wiped.
ClassicAdmissionJob classic_admission_job(mesh_vpn::admission::AuthenticatedIdentity sender,
                                          vpn_messages::VpnConnectionRequest&& request,
                                          mesh_vpn::admission::AdmissionContextPtr context, ClassicReplySend reply,
                                          std::shared_ptr<telemetry::StatusHub> hub);

// The refusal work item of a Home host.
struct ClassicRefusalJob {
    mesh_vpn::admission::AuthenticatedIdentity sender;
    ClassicReplySend reply;
    std::shared_ptr<telemetry::StatusHub> hub;
};

// The message was taken care of (dispatched, or dropped and counted).
struct ClassicConsumed {};
// Not a control message: the loop goes on with it, unchanged.
struct ClassicHandBack {
    mesh::EngineMessage message;
};
using ClassicHandling = std::variant<ClassicConsumed, ClassicHandBack>;

// The lane a request of `sender` goes to on a classic gateway: 1 with a
// live lease (an idle one is retired on the way), 2 with a password
// verifier installed, else 0.
std::size_t classic_admission_lane(mesh_vpn::admission::AdmissionContext& context,
                                   const mesh_vpn::admission::AuthenticatedIdentity& sender);

// The sender of a classic packet batch, as its peer session authenticated
// it: a batch that came over no authenticated session, or whose sender is
// no key, is counted as dropped and logged ("VPN packet batch dropped"),
// and none of its packets may be checked against a lease.
std::optional<mesh_vpn::admission::AuthenticatedIdentity> classic_batch_sender(const mesh::EngineMessage& message,
                                                                               telemetry::StatusHub& hub);

// Sorts one message (see above). On a host whose context is no classic
// gateway, connection requests go to lane 3 as refusals. A busy lane drops
// the request and counts it; the client asks again.
platform::runtime::Task<ClassicHandling> handle_classic_admission(mesh::EngineMessage message,
                                                                  const ClassicGateway& gateway,
                                                                  admission::AdmissionLanes& lanes);

// The admission job; never fails, every end is answered or logged.
platform::runtime::Task<void> serve_classic_admission(ClassicAdmissionJob job);

// A Home host's answer to a classic connection request: one counted drop,
// a warning, and a refusal that asks the user to pair the device.
platform::runtime::Task<void> refuse_classic_admission(ClassicRefusalJob job);

}  // namespace korvane::mesh_vpn::service::classic
