#include "mesh_vpn/mesh/mesh_engine.hpp"

#include <utility>

#include "corvat/network/network_manager.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
namespace shutdown = corvat::network::shutdown;

}  // namespace

EngineParts make_engine_parts(std::vector<platform::records::IpNetwork> requested_routes,
                              std::shared_ptr<const UnderlayHook> hook,
                              std::shared_ptr<telemetry::StatusHub> status_hub, std::shared_ptr<rt::Clock> clock) {
    auto [availability, availability_rx] = rt::watch::channel(false);
    auto signal = std::make_shared<RelaySignal>();
    EngineParts parts{
        .inbox = make_engine_inbox(status_hub),
        .relay_signal = signal,
        .relay_availability = std::make_shared<rt::watch::Sender<bool>>(std::move(availability)),
        .underlay = std::make_shared<UnderlayPolicy>(std::move(requested_routes), std::move(availability_rx), signal,
                                                     std::move(hook), std::move(clock)),
        .observer = std::make_shared<EngineObserver>(status_hub, signal),
    };
    return parts;
}

AssembledEngine assemble_mesh_engine(const EngineParts& parts, std::shared_ptr<corvat::network::NetworkManager> network,
                                     std::string local_identity, std::shared_ptr<telemetry::StatusHub> status_hub) {
    auto engine = std::make_shared<MeshEngine>();
    engine->local_identity = std::move(local_identity);
    if (auto key = relay::crypto::decode_identity_key_bytes(engine->local_identity)) engine->local_key = *key;
    engine->send_baseline = relay::metrics::relay_metrics().snapshot_phase_histograms();
    engine->receive_baseline = relay::metrics::relay_metrics().snapshot_receive_phases();
    engine->observer = parts.observer;
    engine->relay_signal = parts.relay_signal;
    engine->underlay = parts.underlay;
    engine->relay_availability = parts.relay_availability;
    engine->admission_evidence =
        new_admission_evidence(network_admission_ledger(network), engine->local_identity, network->clock);
    auto recorder = new_admission_evidence_recorder();
    engine->evidence_recorder = std::move(recorder.recorder);
    engine->session_peer = parts.inbox.session_peer;
    engine->status_hub = std::move(status_hub);
    engine->network = std::move(network);
    return AssembledEngine{.engine = std::move(engine), .evidence_records = std::move(recorder.records)};
}

rt::Task<void> start_engine_tasks(std::shared_ptr<MeshEngine> engine, rt::Handle runtime,
                                  rt::mpsc::Receiver<AdmissionEvidenceRecord> records) {
    auto permit = co_await engine->tasks->lock.acquire();
    if (!permit) co_return;
    engine->tasks->handles.push_back(
        runtime.spawn(run_admission_evidence_sweeper(engine->admission_evidence, engine->cancellation.child_token())));
    engine->tasks->handles.push_back(runtime.spawn(run_admission_evidence_recorder(
        std::move(records), engine->admission_evidence, engine->cancellation.child_token())));
}

rt::Task<void> shutdown_mesh_engine(std::shared_ptr<MeshEngine> engine) {
    if (!engine) co_return;
    shutdown::NetworkStopRecord record{
        .manager = engine->network,
        .identity = engine->local_identity,
        .cancellation = engine->cancellation,
        .tasks = engine->tasks,
        .status_hub = engine->status_hub,
        .send_baseline = engine->send_baseline,
        .receive_baseline = engine->receive_baseline,
    };
    engine.reset();
    co_await shutdown::run_network_shutdown(std::move(record));
}

}  // namespace korvane::mesh_vpn::mesh
