// The Home host's answer to one Home admission request: the admission
// worker the service starts for each request (`answer_home_admission`).
// It asks Home admission for the decision and answers the client:
//
// - a refusal is sent over relay circuits only; an Initial or Probe request
//   first loses its peer session, a Replace or Renew keeps it; an
//   AccessDenied refusal also notes the client in the host's recent
//   activity;
// - a new admission is committed, its forwarding prepared on the packet
//   device and its lease confirmed; the acceptance then carries the
//   client's lease, its latest Home DNS observation (when one can be read)
//   and whether the host lets it use its internet connection. The client's
//   peer session is dropped before the acceptance leaves, which sets up a
//   new one, and the send runs under the new authorization;
// - a retried attempt or a renewal of the live session is accepted again
//   over the session it came on, keeping it;
// - a presence probe that passed every check is accepted without a lease:
//   no address, session or forwarding is taken and no DNS observation is
//   sent;
// - a decision that failed, or an admission whose preparation failed, is
//   answered Busy "Home admission could not be prepared". A preparation
//   that failed is retired on the device and the admission taken out of the
//   tables first; when the retirement fails too, the Busy refusal is still
//   sent and the worker then ends with the retirement's error.
//
// Every answer is sent only while the request's peer session is still the
// client's live authenticated session. A step that fails ends the worker
// with its error (the service logs it); what earlier steps did stays done.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh_vpn/admission/authenticated_identity.hpp"
#include "mesh_vpn/admission/home_admission/home_admission_service.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"
#include "mesh_vpn/service/home/home_session.hpp"
#include "mesh_vpn/service/home/live_endpoint.hpp"
#include "mesh_vpn/telemetry/recent_events.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::mesh {
struct MeshEngine;
}

namespace korvane::mesh_vpn::service::home {

inline constexpr std::string_view kHomeAdmissionNotPreparedText = "Home admission could not be prepared";
inline constexpr std::string_view kAcceptedLeaseNotCurrentText = "Home Accepted lease is no longer current";
inline constexpr std::string_view kAcceptedAuthorizationChangedText = "Home Accepted authorization changed";
inline constexpr std::string_view kProbeLacksAdmissionText = "Home probe lacks an admission";

// How the answer reaches the client over the relay network: the live
// endpoint check, the peer-session drop, circuit-only delivery, the binding
// of an authorization to the request's endpoint and the send under an
// authorization. `engine_home_answer_link` is the mesh engine's.
class HomeAnswerLink {
public:
    virtual ~HomeAnswerLink() = default;
    // Success while `endpoint` is still the client's live peer session.
    virtual std::expected<void, ServiceError> require_live_endpoint(
        const mesh_vpn::admission::AuthenticatedIdentity& client, const HomeEndpointRecordBytes& endpoint) = 0;
    // Drops the service identity's peer session with the client.
    virtual std::expected<void, ServiceError> invalidate_peer_session(
        const mesh_vpn::admission::AuthenticatedIdentity& client) = 0;
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_circuit_only(
        const mesh_vpn::admission::AuthenticatedIdentity& client, vpn_messages::Bytes payload) = 0;
    // `authorization` bound to the client's live session `endpoint`.
    virtual std::expected<home_runtime::HomeEndpointHandles, ServiceError> bind_endpoint(
        const mesh_vpn::admission::home_authorization::HomeAuthorization& authorization,
        const mesh_vpn::admission::AuthenticatedIdentity& client, const HomeEndpointRecordBytes& endpoint) = 0;
    // Delivers `payload` while `authorization` is current, holding one of
    // its flow permits for the whole send.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> send_authorized(
        mesh_vpn::admission::home_authorization::HomeAuthorization authorization,
        const mesh_vpn::admission::AuthenticatedIdentity& client, vpn_messages::Bytes payload) = 0;
};

std::shared_ptr<HomeAnswerLink> engine_home_answer_link(std::shared_ptr<mesh::MeshEngine> engine);

// The read of a client's latest Home DNS observation under its bound
// authorization: none while nothing was observed.
using HomeDnsObservationRead =
    std::function<std::expected<std::optional<home_runtime::HomeDnsObservation>, ServiceError>(
        const home_runtime::HomeEndpointHandles& handles)>;

// The Home runtime's read (`read_home_dns_observation`), as the acceptance
// carries it.
std::expected<std::optional<home_runtime::HomeDnsObservation>, ServiceError> read_latest_home_dns_observation(
    const home_runtime::HomeEndpointHandles& handles);

// What every admission worker of the host shares.
struct HomeAdmissionAnswerHandles {
    std::shared_ptr<mesh_vpn::admission::home_admission::HomeAdmissionHost> host;
    // The Home runtime's account link, if the host has one.
    std::shared_ptr<const mesh_vpn::admission::home_admission::HomeHostLink> host_link;
    // The service's packet device; the base class's operations fail.
    std::shared_ptr<HomeAdmissionDevice> device;
    std::shared_ptr<HomeAnswerLink> link;
    // The host's recent-activity ring; AccessDenied refusals are noted in it.
    std::shared_ptr<telemetry::RecentEventRing> recent_activity;
    // The host runs the Home directory its clients may share through.
    bool directory_available = false;
    HomeDnsObservationRead read_dns_observation = read_latest_home_dns_observation;
};

// The worker for one request from `client` (the identity its peer session
// proved), which arrived over the peer session `endpoint` on `engine`.
// Success once the answer was delivered; otherwise the first error. The
// service loop starts it as a task of its own per request and logs its
// error (WARN "Home admission failed").
platform::runtime::Task<std::expected<void, ServiceError>> answer_home_admission(
    std::shared_ptr<mesh::MeshEngine> engine, mesh_vpn::admission::AuthenticatedIdentity client,
    vpn_messages::HomeAdmissionRequest request, HomeEndpointRecordBytes endpoint, HomeAdmissionAnswerHandles handles);

// The steps after the decision: answers `decision` (what Home admission
// decided for `request`, or its error) to `client` through the handles'
// link.
platform::runtime::Task<std::expected<void, ServiceError>> answer_home_decision(
    mesh_vpn::admission::AuthenticatedIdentity client, vpn_messages::HomeAdmissionRequest request,
    HomeEndpointRecordBytes endpoint, HomeAdmissionAnswerHandles handles,
    std::expected<mesh_vpn::admission::home_admission::HomeAdmissionOutcome, ServiceError> decision);

}  // namespace korvane::mesh_vpn::service::home
