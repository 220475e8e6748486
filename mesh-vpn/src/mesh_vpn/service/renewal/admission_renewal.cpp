/*
 * Drives admission renewal from one coroutine, run_admission_renewal, which owns the schedule, the
 * awaiting_answer flag and two worker slots. Each pass of its loop handles the first source found
 * ready and starts over; when none is ready it waits on them together. The send and refresh
 * workers run as separate tasks, touch none of that state and report to the loop through the
 * result kept in their slot. EngineRenewalMesh adapts the mesh engine, so the loop and its workers
 * reach the network only through the RenewalMesh interface.
 */
#include "mesh_vpn/service/renewal/admission_renewal.hpp"

#include <optional>
#include <utility>

#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/evidence/admission_evidence.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::service::renewal {

namespace {

namespace rt = platform::runtime;
using platform::logging::field;
using telemetry::ConnectionPhase;
using WorkerResult = std::expected<void, ServiceError>;

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

// ---- The engine's side -------------------------------------------------------

class EngineRenewalMesh final : public RenewalMesh {
public:
    explicit EngineRenewalMesh(std::shared_ptr<mesh::MeshEngine> engine) : engine_(std::move(engine)) {}

    // The view points into the engine, which engine_ keeps alive, so it must not outlive this
    // object.
    std::string_view relay_identity() const override { return engine_->local_identity; }
    std::expected<bool, relay::session::PeerSessionError> invalidate_peer_session(std::string_view key,
                                                                                  std::string_view peer) override {
        return corvat::network::invalidate_peer_session(*engine_->network, key, peer);
    }
    void reset_network_route_cache() override { corvat::network::reset_network_route_cache(*engine_->network); }
    void record_admission_evidence(std::string_view peer) override {
        mesh::queue_admission_response(*engine_->evidence_recorder, peer);
    }
    rt::watch::Sender<bool>& host_route_ready() override { return *engine_->relay_availability; }
    std::expected<std::optional<Instant>, relay::session::PeerSessionError> peer_session_expiry(
        std::string_view key, std::string_view peer) const override {
        return corvat::network::peer_session_expiry(*engine_->network, key, peer);
    }
    // Host and request are taken by value because the coroutine still needs them after the
    // caller's statement has ended.
    rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> send_circuit_only(std::string host,
                                                                                   RequestBytes request) override {
        // The host arrives as identity text and is decoded on each call; text that does not decode
        // becomes a delivery error before anything is sent.
        auto key = relay::crypto::decode_identity_key_bytes(host);
        if (!key) co_return std::unexpected(mesh::delivery_failed("invalid host identity " + host));
        rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> send =
            mesh::send_circuit_only(engine_, *key, std::move(request));
        co_return co_await std::move(send);
    }
    void queue_admission_evidence(std::string_view host, mesh::DeliveryReceipt receipt, Instant started,
                                  bool first_attempt) override {
        mesh::queue_admission_evidence(*engine_->evidence_recorder, host, std::move(receipt), started, first_attempt);
    }
    rt::Task<std::expected<void, ServiceError>> refresh_relays() override { return mesh::refresh_relays(engine_); }

private:
    std::shared_ptr<mesh::MeshEngine> engine_;
};

// ---- Workers -----------------------------------------------------------------

// One worker's handle and, once it has ended, its outcome.
struct WorkerSlot {
    std::optional<rt::JoinHandle<WorkerResult>> handle;
    // Shared with the worker_end wait, which may finish the join before the loop looks at the
    // slot. Null while the slot is empty.
    std::shared_ptr<std::optional<rt::JoinResult<WorkerResult>>> outcome;

    bool running() const { return handle.has_value(); }
    // The outcome once the worker has ended; the slot is then empty.
    std::optional<rt::JoinResult<WorkerResult>> take_ended() {
        if (!handle) return std::nullopt;
        // An outcome stored by worker_end is used first, since that wait has already joined the
        // worker. Otherwise try_join picks up a worker that ended without being waited on, and a
        // worker still running leaves the slot as it was.
        if (!*outcome) {
            auto joined = handle->try_join();
            if (!joined) return std::nullopt;
            *outcome = std::move(*joined);
        }
        auto ended = std::move(**outcome);
        // Clearing both members makes running() false, so each end is reported once and the slot
        // can take a new worker.
        handle.reset();
        outcome.reset();
        return ended;
    }
};

WorkerSlot hold(rt::JoinHandle<WorkerResult> handle) {
    return WorkerSlot{.handle = std::move(handle),
                      .outcome = std::make_shared<std::optional<rt::JoinResult<WorkerResult>>>()};
}

// Aborts the worker in the slot, if any, and waits for its end; whatever
// it ended with is dropped.
rt::Task<void> stop_renewal_worker(WorkerSlot& slot) {
    // The slot is emptied before the first suspension, so it already reads as not running while
    // the abort is being waited for.
    std::optional<rt::JoinHandle<WorkerResult>> handle = std::exchange(slot.handle, std::nullopt);
    auto outcome = std::exchange(slot.outcome, nullptr);
    // A stored outcome means the worker has ended and been joined, so there is nothing left to
    // abort.
    if (!handle || (outcome && *outcome)) co_return;
    handle->abort();
    // Abort only requests the end; joining makes sure the worker no longer acts on the mesh once
    // this returns.
    auto ended = co_await handle->join();
    (void)ended;
}

// Runs as a task of its own, so its parameters are owned copies and shared pointers, not
// references into the loop's frame.
rt::Task<WorkerResult> renewal_send_worker(std::shared_ptr<RenewalMesh> mesh, std::string host, RequestBytes request,
                                           bool first_attempt, std::shared_ptr<rt::Clock> clock) {
    // Taken before the send, so the evidence is dated from the start of the attempt and not from
    // its delivery.
    const Instant started = clock->now();
    rt::Task<std::expected<mesh::DeliveryReceipt, ServiceError>> send =
        mesh->send_circuit_only(host, std::move(request));
    auto sent = co_await std::move(send);
    // An undelivered request queues no evidence; the error travels to the loop as the worker's
    // result.
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    mesh->queue_admission_evidence(host, std::move(*sent), started, first_attempt);
    co_return WorkerResult{};
}

// The request is copied into the worker, so the loop keeps its bytes and can send the same ones
// again while an answer is outstanding.
WorkerSlot spawn_renewal_send_worker(const std::shared_ptr<RenewalMesh>& mesh, const std::string& host,
                                     const RequestBytes& request, bool first_attempt,
                                     const std::shared_ptr<rt::Clock>& clock) {
    return hold(rt::spawn(renewal_send_worker(mesh, host, request, first_attempt, clock)));
}

rt::Task<WorkerResult> relay_refresh_worker(std::shared_ptr<RenewalMesh> mesh) {
    rt::Task<WorkerResult> refresh = mesh->refresh_relays();
    co_return co_await std::move(refresh);
}

// Takes the mesh twice: the reference serves the immediate session drop, the shared pointer keeps
// the mesh alive for the spawned worker.
void refresh_relay_topology(RenewalMesh& mesh, const std::shared_ptr<RenewalMesh>& shared, std::string_view host,
                            telemetry::StatusHub& hub, std::int64_t elapsed_seconds, WorkerSlot& refresh) {
    telemetry::set_connection_status(hub, ConnectionPhase::Working, kRestoringRouteText);
    KLOG_WARN(kRenewalLogTarget, "VPN host has not acknowledged admission renewal; refreshing relay topology",
              field("elapsed_seconds", elapsed_seconds));
    // A failed invalidation is only logged, because the relay refresh can still go ahead without
    // it.
    if (auto dropped = admission::invalidate_host_peer_session(mesh, host); !dropped)
        KLOG_WARN(kRenewalLogTarget, "VPN host peer session invalidation failed",
                  field("error", errors::to_string(dropped.error())));
    // At most one refresh runs at a time; a call made while one is in progress only updates the
    // status and drops the session again.
    if (!refresh.running()) refresh = hold(rt::spawn(relay_refresh_worker(shared)));
}

// ---- Waiting -------------------------------------------------------------------

rt::Task<void> never() {
    rt::CancellationToken nothing;
    co_await nothing.cancelled();
}

template <class T>
rt::Task<void> watch_changes(std::optional<rt::watch::Receiver<T>> probe) {
    if (!probe) co_return co_await never();
    // Both a new value and a closed channel end the wait. Which of them it was is left to the
    // loop's has_changed check.
    auto changed = co_await probe->changed();
    (void)changed;
}

// Waits for the worker's end and keeps its outcome in the slot, so a wait
// that loses the race leaves nothing lost.
rt::Task<void> worker_end(std::optional<rt::JoinHandle<WorkerResult>> handle,
                          std::shared_ptr<std::optional<rt::JoinResult<WorkerResult>>> outcome) {
    // An empty slot must not win the select, or the loop would wake again and again with nothing
    // to handle.
    if (!handle || !outcome || *outcome) co_return co_await never();
    auto ended = co_await handle->join();
    *outcome = std::move(ended);
}

// Drops the fraction: 20.9 s is logged as 20.
std::int64_t whole_seconds_since(Instant then, Instant now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

}  // namespace

std::shared_ptr<RenewalMesh> engine_renewal_mesh(std::shared_ptr<mesh::MeshEngine> engine) {
    return std::make_shared<EngineRenewalMesh>(std::move(engine));
}

rt::Task<std::expected<void, ServiceError>> run_admission_renewal(AdmissionRenewalInputs inputs) {
    RenewalRequest& request = inputs.request;
    // These references point into inputs, which the coroutine holds by value, so they stay valid
    // across each suspension.
    RenewalMesh& mesh = *inputs.mesh;
    rt::Clock& clock = *inputs.clock;
    telemetry::StatusHub& hub = *inputs.status_hub;
    const std::string& host = inputs.host_identity;

    auto deadline = renewal_authorization_snapshot(request);
    if (!deadline) co_return std::unexpected(std::move(deadline.error()));
    auto renew_by = renew_by_instant(request, mesh, host);
    if (!renew_by) co_return std::unexpected(std::move(renew_by.error()));
    RenewalSchedule schedule = start_renewal_schedule(clock.now(), *deadline, *renew_by);
    // True from a delivered renewal until the host's answer. It decides whether the next send
    // reuses the current request or refreshes it first.
    bool awaiting_answer = false;
    WorkerSlot send;
    WorkerSlot refresh;
    rt::watch::Receiver<bool> revocation = telemetry::subscribe_relay_access(hub);

    for (;;) {
        // Stays accurate down to the wake-up step, because each branch that starts, stops or
        // empties a worker leaves this pass.
        const bool idle = !send.running() && !refresh.running();

        // 1. Service cancellation.
        if (inputs.cancellation.is_cancelled()) {
            co_await stop_renewal_worker(send);
            co_await stop_renewal_worker(refresh);
            co_return std::expected<void, ServiceError>{};
        }

        // 2. Relay revocation.
        if (auto revoked = revocation.has_changed(); !revoked || revocation.borrow_and_update()) {
            co_await stop_renewal_worker(send);
            co_await stop_renewal_worker(refresh);
            if (!revoked) co_return std::unexpected(state_error("Korvane access updates stopped"));
            KLOG_WARN(kRenewalLogTarget, "Home session ended: Korvane relays revoked this device");
            co_return std::unexpected(ServiceError{ServiceError::HomeRejected{
                errors::HomeAdmissionRefusal(errors::HomeRefusalKind::AccessDenied), std::string(kRevokedText)}});
        }

        // 3. Sharing visibility.
        if (request.sharing) {
            auto changed = request.sharing->visibility.has_changed();
            if (!changed) co_return std::unexpected(state_error("Home sharing visibility updates stopped"));
            if (*changed) {
                // A request that is in flight, unanswered or under recovery is left alone; the
                // change is only noted in renew_after_answer. When nothing is outstanding the
                // request is rebuilt and made due at once.
                if (awaiting_answer || !idle || schedule.recovering) {
                    // Without this the same change would be found on the next pass and the loop
                    // would spin here.
                    request.sharing->visibility.mark_seen();
                    schedule.renew_after_answer = true;
                } else {
                    schedule.next_renewal = clock.now();
                    if (auto rebuilt = rebuild_renewal_request(request); !rebuilt)
                        co_return std::unexpected(std::move(rebuilt.error()));
                }
                continue;
            }
        }

        // 4. The host's answer.
        {
            auto answered = inputs.admission_responses.has_changed();
            if (!answered) {
                co_await stop_renewal_worker(send);
                co_await stop_renewal_worker(refresh);
                co_return std::unexpected(state_error("VPN admission response channel closed: channel closed"));
            }
            if (*answered) {
                inputs.admission_responses.mark_seen();
                // Stopping the send worker before clearing the flag matters: a send that ended at
                // the same moment would otherwise be handled on the next pass and set
                // awaiting_answer again after its answer had come.
                co_await stop_renewal_worker(send);
                co_await stop_renewal_worker(refresh);
                awaiting_answer = false;
                // The request is rebuilt first, and the new deadline and renew-by instant are then
                // read for the next round.
                if (auto rebuilt = rebuild_renewal_request(request); !rebuilt)
                    co_return std::unexpected(std::move(rebuilt.error()));
                auto fresh_deadline = renewal_authorization_snapshot(request);
                if (!fresh_deadline) co_return std::unexpected(std::move(fresh_deadline.error()));
                auto fresh_renew_by = renew_by_instant(request, mesh, host);
                if (!fresh_renew_by) co_return std::unexpected(std::move(fresh_renew_by.error()));
                // The route state and the status change only when the reset returns true;
                // otherwise the answer just restarts the schedule.
                if (reset_renewal_schedule(schedule, clock.now(), *fresh_deadline, *fresh_renew_by)) {
                    admission::reset_host_route_state(mesh);
                    telemetry::set_connection_status(hub, ConnectionPhase::Connected, kConnectedText);
                }
                continue;
            }
        }

        // 5. The send worker's end.
        if (auto ended = send.take_ended()) {
            // Two layers of failure: the outer one means the worker itself broke and ends the
            // renewal, the inner one means the send was not delivered and leads to recovery.
            if (!*ended) {
                co_await stop_renewal_worker(refresh);
                co_return std::unexpected(
                    state_error("VPN admission renewal send worker failed: " + ended->error().message()));
            }
            if (**ended) {
                awaiting_answer = true;
            } else {
                KLOG_WARN(kRenewalLogTarget, "VPN admission renewal could not reach host",
                          field("error", errors::to_string((*ended)->error())));
                // Only the first failure starts recovery. Later ones are just logged, so
                // next_renewal is not pulled back to now on every failed attempt.
                if (!schedule.recovering) {
                    schedule.recovering = true;
                    const Instant now = clock.now();
                    schedule.next_renewal = now;
                    refresh_relay_topology(mesh, inputs.mesh, host, hub, whole_seconds_since(schedule.answered_at, now),
                                           refresh);
                }
            }
            continue;
        }

        // 6. The refresh worker's end.
        if (auto ended = refresh.take_ended()) {
            if (!*ended) {
                co_await stop_renewal_worker(send);
                co_return std::unexpected(
                    state_error("VPN relay topology refresh worker failed: " + ended->error().message()));
            }
            // Not fatal: renewal goes on, and the deadline decides when to give up.
            if (!**ended)
                KLOG_WARN(kRenewalLogTarget, "VPN relay topology refresh did not recover a relay",
                          field("error", errors::to_string((*ended)->error())));
            continue;
        }

        // 7. The schedule's wake-up.
        const Instant wakeup = next_renewal_wakeup(schedule, idle);
        const Instant now = clock.now();
        if (now >= wakeup) {
            switch (poll_renewal_tick(schedule, now, idle)) {
                case RenewalTick::Expired:
                    co_await stop_renewal_worker(send);
                    co_await stop_renewal_worker(refresh);
                    telemetry::set_connection_status(hub, ConnectionPhase::Working, kExpiredWhileReconnectingText);
                    co_return std::unexpected(ServiceError{ServiceError::ConnectionTimeout{host}});
                case RenewalTick::NoAnswer:
                    refresh_relay_topology(mesh, inputs.mesh, host, hub, whole_seconds_since(schedule.answered_at, now),
                                           refresh);
                    break;
                case RenewalTick::RenewalDue:
                case RenewalTick::RenewalDueRecovering:
                    // With no answer outstanding the request is refreshed and sent as a first
                    // attempt. Example: a delivered send sets awaiting_answer, so if the host
                    // stays silent the next send repeats the same bytes with first_attempt false.
                    // An undelivered first send leaves the flag false, so the retry counts as a
                    // first attempt again.
                    if (!awaiting_answer) {
                        if (auto refreshed = refresh_renewal_request(request); !refreshed)
                            co_return std::unexpected(std::move(refreshed.error()));
                    }
                    send =
                        spawn_renewal_send_worker(inputs.mesh, host, request.request, !awaiting_answer, inputs.clock);
                    break;
                case RenewalTick::Nothing: break;
            }
            continue;
        }

        // Nothing is ready: wait until something may be. The watches are
        // waited on through copies, so what they saw stays for the checks.
        std::optional<rt::watch::Receiver<bool>> sharing_probe;
        if (request.sharing) sharing_probe = request.sharing->visibility;
        rt::Task<void> cancelled = inputs.cancellation.cancelled();
        rt::Task<void> revoked = watch_changes<bool>(revocation);
        rt::Task<void> sharing = watch_changes<bool>(std::move(sharing_probe));
        rt::Task<void> answered = watch_changes<std::uint64_t>(inputs.admission_responses);
        // The handle is copied and the outcome shared, so the slot stays filled and take_ended can
        // still collect the result on the next pass.
        rt::Task<void> sent = worker_end(send.handle, send.outcome);
        rt::Task<void> refreshed = worker_end(refresh.handle, refresh.outcome);
        rt::Task<void> woken = clock.sleep_until(wakeup);
        // Which wait finished first is ignored, because the next pass checks the sources again in
        // their fixed order. With an answer and the wake-up ready together, the answer is handled
        // first.
        auto first = co_await rt::select(std::move(cancelled), std::move(revoked), std::move(sharing),
                                         std::move(answered), std::move(sent), std::move(refreshed), std::move(woken));
        (void)first;
    }
}

}  // namespace korvane::mesh_vpn::service::renewal
