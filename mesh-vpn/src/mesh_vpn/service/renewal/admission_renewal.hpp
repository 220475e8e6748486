// The task that keeps a Home client's admission with its host alive
// (`run_admission_renewal`). It sends the host a renewal request every
// 10 s over relay circuits (earlier at the renew-by instant) in a send
// worker, counts every new value of the admission-response watch as the
// host's answer, and when the host stays silent for 20 s or a renewal
// cannot be delivered it restores the route: the status reads "Restoring
// authenticated VPN route", the peer session with the host is dropped and
// a relay refresh worker reconnects the relays (at most 8 s). The next
// answer sets the route working again and the status "Connected".
//
// It ends with success when the service is cancelled, and otherwise with
// the error that decides what the attached Home service does next: the
// Home authorization ran out before an answer (`ConnectionTimeout`), the
// relays revoked this device, a channel closed, a worker failed, or the
// authorization could not be read. Sources that are ready together are
// taken one per pass in a fixed order: cancellation, revocation, sharing
// visibility, the host's answer, the send worker's end, the refresh
// worker's end, the schedule's wake-up.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/admission/mesh_admission_services.hpp"
#include "mesh_vpn/service/renewal/renewal_request.hpp"
#include "mesh_vpn/service/renewal/renewal_schedule.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::mesh_vpn::service::renewal {

inline constexpr std::string_view kRenewalLogTarget = "mesh_vpn::service::renewal";
inline constexpr std::string_view kRestoringRouteText = "Restoring authenticated VPN route";
inline constexpr std::string_view kConnectedText = "Connected";
inline constexpr std::string_view kExpiredWhileReconnectingText = "VPN host authorization expired while reconnecting";
inline constexpr std::string_view kRevokedText = "Korvane no longer allows this device on this home";

// What the renewal needs of the service's relay network.
class RenewalMesh : public admission::AdmissionMeshContext, public PeerSessionClock {
public:
    // Circuit-only delivery to `host`, ended by the mesh cancellation with
    // State "VPN send cancelled".
    virtual platform::runtime::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> send_circuit_only(
        std::string host, RequestBytes request) = 0;
    // Hands a delivered renewal to the admission evidence recorder.
    virtual void queue_admission_evidence(std::string_view host, mesh::DeliveryReceipt receipt, Instant started,
                                          bool first_attempt) = 0;
    // Publishes the route to the host as not working (a new version even
    // when it already was), asks the relay client to refresh its relays and
    // waits at most 8 s for a connected relay.
    virtual platform::runtime::Task<std::expected<void, ServiceError>> refresh_relays() = 0;
};

// The renewal's view of a running mesh engine.
std::shared_ptr<RenewalMesh> engine_renewal_mesh(std::shared_ptr<mesh::MeshEngine> engine);

struct AdmissionRenewalInputs {
    // The Home host's relay identity text.
    std::string host_identity;
    RenewalRequest request;
    std::shared_ptr<RenewalMesh> mesh;
    // A new value for every Home answer the service loop takes over.
    platform::runtime::watch::Receiver<std::uint64_t> admission_responses;
    // The service's shutdown.
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    std::shared_ptr<platform::runtime::Clock> clock;
};

platform::runtime::Task<std::expected<void, ServiceError>> run_admission_renewal(AdmissionRenewalInputs inputs);

}  // namespace korvane::mesh_vpn::service::renewal
