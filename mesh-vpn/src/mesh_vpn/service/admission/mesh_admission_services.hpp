// The relay-network services that admission and its renewal call through
// the service's mesh context: admission evidence, dropping the peer session
// with the Home host, the host-route state and the Home host's recent
// activity. The mesh engine provides `AdmissionMeshContext`; the
// operations here hold what the callers rely on (the error mapping, the
// route cache reset only on a change to working).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/telemetry/recent_events.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/session/peer_session_error.hpp"

namespace korvane::mesh_vpn::service::admission {

// What the admission services need of the service's relay-network side.
class AdmissionMeshContext {
public:
    virtual ~AdmissionMeshContext() = default;

    // The identity text the service registered with the relay client.
    virtual std::string_view relay_identity() const = 0;
    // The network manager's peer-session drop for the local identity `key`:
    // whether a session or a set-up with `peer` was there.
    virtual std::expected<bool, relay::session::PeerSessionError> invalidate_peer_session(std::string_view key,
                                                                                          std::string_view peer) = 0;
    // Forgets the network manager's cached routes.
    virtual void reset_network_route_cache() = 0;
    // Settles the pending admission attempt with `peer` in the service's
    // admission evidence store.
    virtual void record_admission_evidence(std::string_view peer) = 0;
    // True while the authenticated route to the Home host is known to work.
    virtual platform::runtime::watch::Sender<bool>& host_route_ready() = 0;
};

// Records that `peer` answered an admission request.
void record_service_admission_evidence(AdmissionMeshContext& mesh, std::string_view peer);

// A peer-session failure of the network manager as the service reports it:
// a transport failure becomes `ServiceError::Mesh` with its text, any other
// failure `ServiceError::Security` with the error's displayed text.
errors::ServiceError peer_session_service_error(const relay::session::PeerSessionError& error);

// Drops the service identity's peer session with `peer`; failures as
// `peer_session_service_error` maps them.
std::expected<void, errors::ServiceError> invalidate_host_peer_session(AdmissionMeshContext& mesh,
                                                                       std::string_view peer);

// Marks the route to the host as working again; only a change from not
// working resets the relay client's route cache. Answers whether it changed.
bool reset_host_route_state(AdmissionMeshContext& mesh);

// Appends a note with its code at the current instant to the Home host's
// recent-activity ring (sixteen newest kept).
void record_recent_home_activity(telemetry::RecentEventRing& ring, std::string_view text, std::uint8_t code);

}  // namespace korvane::mesh_vpn::service::admission
