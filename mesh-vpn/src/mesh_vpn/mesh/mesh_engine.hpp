// The running relay-network side of a VPN service (`MeshEngine`), shared by
// reference count: the identity it registered with the relay client, the
// relay client's network manager, the event observer and underlay policy it
// gave the relay client, the relay-availability watch, the admission
// evidence store with its recorder, the session peer slot it shares with
// its receive handler and inbox, its cancellation token, the status hub and
// the tasks it started itself. The service sends through it, reads what
// arrives through the `EngineInbox` that comes with it, and stops it with
// `shutdown_mesh_engine`.
//
// The engine start builds one from the parts made here in this order:
// `make_engine_parts` (queues, relay signal, watch, policy, observer)
// before the network manager exists, then the manager with the policy as
// its connector, `RelaySignal::set_manager`, the identity registered with
// the observer and the handler attached, and `start_engine_tasks` once the
// identity's key is known.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "corvat/network/shutdown/network_shutdown.hpp"
#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/mesh/engine/engine_observer.hpp"
#include "mesh_vpn/mesh/engine/underlay_policy.hpp"
#include "mesh_vpn/mesh/evidence/admission_evidence.hpp"
#include "platform/records/value_types.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/metrics/relay_metrics.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::mesh_vpn::mesh {

inline constexpr std::string_view kMeshLogTarget = "mesh_vpn::mesh";

using SendPhaseBaseline = std::array<relay::metrics::SendPhaseSnapshot, relay::metrics::send_phase_cell_count>;
using ReceivePhaseBaseline = std::array<relay::metrics::ReceivePhaseSnapshot, relay::metrics::receive_phase_count>;

struct MeshEngine {
    // The key (identity text) the VPN identity is registered under.
    std::string local_identity;
    // Its public-key bytes.
    relay::crypto::PublicKeyBytes local_key{};
    SendPhaseBaseline send_baseline{};
    ReceivePhaseBaseline receive_baseline{};
    std::shared_ptr<corvat::network::NetworkManager> network;
    std::shared_ptr<EngineObserver> observer;
    // The notifier woken after every relay event, and the manager slot.
    std::shared_ptr<RelaySignal> relay_signal;
    std::shared_ptr<UnderlayPolicy> underlay;
    // False until the Home admission step settles; a relay refresh sets it
    // false again.
    std::shared_ptr<platform::runtime::watch::Sender<bool>> relay_availability;
    std::shared_ptr<AdmissionEvidence> admission_evidence;
    std::shared_ptr<AdmissionEvidenceRecorder> evidence_recorder;
    std::shared_ptr<SessionPeerSlot> session_peer;
    // Cancelled once, by the stop; every send and task of the engine
    // watches it.
    platform::runtime::CancellationToken cancellation;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    // The engine's own tasks (the evidence sweeper and recorder), under an
    // asynchronous lock; the stop takes them out.
    std::shared_ptr<corvat::network::shutdown::EngineTaskList> tasks =
        std::make_shared<corvat::network::shutdown::EngineTaskList>();
};

// What exists before the network manager: the receive handler with the
// inbox, the relay signal, the relay-availability watch (false), the
// underlay policy and the event observer.
struct EngineParts {
    EngineInboxParts inbox;
    std::shared_ptr<RelaySignal> relay_signal;
    std::shared_ptr<platform::runtime::watch::Sender<bool>> relay_availability;
    std::shared_ptr<UnderlayPolicy> underlay;
    std::shared_ptr<EngineObserver> observer;
};
EngineParts make_engine_parts(std::vector<platform::records::IpNetwork> requested_routes,
                              std::shared_ptr<const UnderlayHook> hook,
                              std::shared_ptr<telemetry::StatusHub> status_hub,
                              std::shared_ptr<platform::runtime::Clock> clock);

// The engine record over those parts and the manager the identity is
// registered with: a fresh cancellation token, the baselines of the phase
// metrics taken now, an evidence store over the manager's accounting with
// its recorder, and no task yet; with the recorder's queue, which
// `start_engine_tasks` drains.
struct AssembledEngine {
    std::shared_ptr<MeshEngine> engine;
    platform::runtime::mpsc::Receiver<AdmissionEvidenceRecord> evidence_records;
};
AssembledEngine assemble_mesh_engine(const EngineParts& parts, std::shared_ptr<corvat::network::NetworkManager> network,
                                     std::string local_identity, std::shared_ptr<telemetry::StatusHub> status_hub);

// Starts the evidence sweeper and the evidence recorder on `runtime`, each
// with a child of the engine's token, and adds them to the task list.
platform::runtime::Task<void> start_engine_tasks(std::shared_ptr<MeshEngine> engine, platform::runtime::Handle runtime,
                                                 platform::runtime::mpsc::Receiver<AdmissionEvidenceRecord> records);

// The orderly stop: the traffic and circuit summaries, the token
// cancelled, the identity unregistered, the relay client shut down, the
// engine's tasks given one shared 3 s deadline, the hub's relay count set
// to 0 and the send and receive phase summaries of the engine's life.
// Never fails; a second stop finds no task.
platform::runtime::Task<void> shutdown_mesh_engine(std::shared_ptr<MeshEngine> engine);

}  // namespace korvane::mesh_vpn::mesh
