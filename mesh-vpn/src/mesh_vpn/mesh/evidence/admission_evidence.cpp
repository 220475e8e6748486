#include "mesh_vpn/mesh/evidence/admission_evidence.hpp"

#include <utility>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/relay_routes.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"
#include "relay/circuit/health_probing.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::mesh {
namespace {

namespace rt = platform::runtime;
namespace logging = platform::logging;

std::string_view circuit_of(const Bytes& receipt) {
    return {reinterpret_cast<const char*>(receipt.data()), receipt.size()};
}

class NetworkAdmissionLedger final : public AdmissionLedger {
public:
    explicit NetworkAdmissionLedger(std::weak_ptr<corvat::network::NetworkManager> manager)
        : manager_(std::move(manager)) {}

    void register_attempt(const Bytes& receipt, std::string_view peer, rt::Instant started) override {
        if (auto manager = manager_.lock())
            relay::circuit::record_circuit_send(*manager->circuits, circuit_of(receipt), peer, started);
    }
    void release_attempt(std::string_view peer, const Bytes& receipt, rt::Instant started) override {
        if (auto manager = manager_.lock())
            relay::circuit::release_circuit_send(*manager->circuits, circuit_of(receipt), peer, started);
    }
    void settle_attempt(const Bytes& receipt, std::string_view peer, rt::Instant started, rt::Instant answered,
                        bool ledger_flag) override {
        if (auto manager = manager_.lock()) {
            relay::circuit::record_circuit_acknowledgement(*manager->circuits, circuit_of(receipt), peer, started,
                                                           answered, ledger_flag);
        }
    }
    bool route_tracked(std::string_view local, std::string_view peer) const override {
        auto manager = manager_.lock();
        return manager && corvat::network::route_to_target(*manager, local, peer, 0).has_value();
    }

private:
    std::weak_ptr<corvat::network::NetworkManager> manager_;
};

void log_not_recorded(std::string_view why) {
    KLOG_WARN(kEvidenceLogTarget, kEvidenceNotRecordedText, logging::field("error", why));
}

}  // namespace

std::shared_ptr<AdmissionLedger> network_admission_ledger(std::weak_ptr<corvat::network::NetworkManager> manager) {
    return std::make_shared<NetworkAdmissionLedger>(std::move(manager));
}

std::string_view to_string(StaleAttempt stale) {
    return stale == StaleAttempt::Expired ? "Expired" : "RouteLost";
}

AdmissionEvidence::AdmissionEvidence(std::shared_ptr<AdmissionLedger> ledger, std::string local_identity,
                                     std::shared_ptr<rt::Clock> clock)
    : local_identity_(std::move(local_identity)), ledger_(std::move(ledger)), clock_(std::move(clock)) {}

std::optional<AdmissionAttempt> AdmissionEvidence::attempt_for(std::string_view peer) const {
    return attempts_.get(std::string(peer));
}

std::shared_ptr<AdmissionEvidence> new_admission_evidence(std::shared_ptr<AdmissionLedger> ledger,
                                                          std::string local_identity,
                                                          std::shared_ptr<rt::Clock> clock) {
    return std::make_shared<AdmissionEvidence>(std::move(ledger), std::move(local_identity), std::move(clock));
}

bool insert_admission_evidence(AdmissionEvidence& store, std::string key, AdmissionAttempt attempt) {
    if (!store.attempts_.contains(key) && store.attempts_.size() >= store.capacity()) return true;
    const Bytes registered = attempt.receipt;
    const std::string peer = attempt.peer;
    const rt::Instant started = attempt.started;
    if (auto replaced = store.attempts_.insert(std::move(key), std::move(attempt)))
        store.ledger_->release_attempt(replaced->peer, replaced->receipt, replaced->started);
    store.ledger_->register_attempt(registered, peer, started);
    store.changed_.notify_waiters();
    return false;
}

std::optional<rt::Instant> earliest_ledger_expiry(const std::vector<rt::Instant>& started, rt::Duration lifetime) {
    std::optional<rt::Instant> earliest;
    for (const rt::Instant at : started)
        if (!earliest || at < *earliest) earliest = at;
    if (!earliest) return std::nullopt;
    return *earliest + lifetime;
}

void note_admission_attempt(AdmissionEvidence& store, std::string_view peer, Bytes receipt, rt::Instant started,
                            bool ledger_flag) {
    AdmissionAttempt attempt{.receipt = std::move(receipt),
                             .local_identity = store.local_identity(),
                             .peer = std::string(peer),
                             .started = started,
                             .ledger_flag = ledger_flag};
    if (insert_admission_evidence(store, std::string(peer), std::move(attempt)))
        log_not_recorded(kEvidenceCapacityText);
}

void record_admission_evidence(AdmissionEvidence& store, std::string_view peer) {
    const rt::Instant answered = store.clock_->now();
    const std::string key(peer);
    auto settled = store.attempts_.remove_if(key, [&](const AdmissionAttempt& a) { return a.peer == peer; });
    if (settled) {
        store.ledger_->settle_attempt(settled->receipt, peer, settled->started, answered, settled->ledger_flag);
        store.changed_.notify_waiters();
        return;
    }
    if (store.attempts_.contains(key))
        KLOG_WARN(kEvidenceLogTarget, "VPN admission response came from an unexpected peer");
}

std::optional<rt::Instant> next_evidence_deadline(const AdmissionEvidence& store) {
    std::vector<rt::Instant> started;
    store.attempts_.for_each([&](const std::string&, const AdmissionAttempt& a) { started.push_back(a.started); });
    return earliest_ledger_expiry(started, store.lifetime());
}

void sweep_admission_evidence(AdmissionEvidence& store) {
    const rt::Instant now = store.clock_->now();
    struct Stale {
        std::string peer;
        rt::Instant started;
        StaleAttempt why;
    };
    std::vector<Stale> stale;
    store.attempts_.for_each([&](const std::string& peer, const AdmissionAttempt& a) {
        const bool tracked = store.ledger_->route_tracked(store.local_identity_, a.peer);
        if (tracked && now - a.started <= store.lifetime()) return;
        stale.push_back({peer, a.started, tracked ? StaleAttempt::Expired : StaleAttempt::RouteLost});
    });
    for (const Stale& s : stale) {
        // Only the attempt judged: a newer one under the key stays.
        auto removed =
            store.attempts_.remove_if(s.peer, [&](const AdmissionAttempt& a) { return a.started == s.started; });
        if (!removed) continue;
        store.ledger_->release_attempt(removed->peer, removed->receipt, removed->started);
        KLOG_DEBUG(kEvidenceLogTarget, "VPN admission attempt settled without response",
                   logging::field("stale", to_string(s.why)));
    }
}

rt::Task<void> run_admission_evidence_sweeper(std::shared_ptr<AdmissionEvidence> store,
                                              rt::CancellationToken cancellation) {
    enum class Woke { Cancelled, Changed, Deadline };
    for (;;) {
        // Armed before the map is read, so no change after the read is lost.
        auto change = store->changed_.subscribe();
        std::optional<rt::Instant> deadline = next_evidence_deadline(*store);
        // An attempt kept at exactly its lifetime is swept at the first
        // instant after it.
        if (deadline && *deadline <= store->clock_->now()) deadline = *deadline + rt::Duration(1);
        auto on_cancel = [](rt::CancellationToken token) -> rt::Task<Woke> {
            co_await token.cancelled();
            co_return Woke::Cancelled;
        }(cancellation);
        auto on_change = [](rt::Notify::Subscription wait) -> rt::Task<Woke> {
            co_await wait.wait();
            co_return Woke::Changed;
        }(std::move(change));
        auto on_deadline = [](std::shared_ptr<rt::Clock> clock, std::optional<rt::Instant> at) -> rt::Task<Woke> {
            if (!at) {
                rt::Notify never;
                co_await never.notified();
            } else {
                co_await clock->sleep_until(*at);
            }
            co_return Woke::Deadline;
        }(store->clock_, deadline);
        auto woke = co_await rt::select(std::move(on_cancel), std::move(on_change), std::move(on_deadline));
        const Woke why = std::visit([](Woke w) { return w; }, woke);
        if (why == Woke::Cancelled) co_return;
        if (why == Woke::Deadline) sweep_admission_evidence(*store);
    }
}

void AdmissionEvidenceRecorder::queue(AdmissionEvidenceRecord record) {
    auto sent = queue_.try_send(std::move(record));
    if (!sent) log_not_recorded(sent.error().kind == rt::TrySendKind::full ? kRecorderFullText : "channel closed");
}

AdmissionRecorderParts new_admission_evidence_recorder() {
    auto [tx, rx] = rt::mpsc::channel<AdmissionEvidenceRecord>(kAdmissionRecorderCapacity);
    return AdmissionRecorderParts{.recorder = std::make_shared<AdmissionEvidenceRecorder>(std::move(tx)),
                                  .records = std::move(rx)};
}

void queue_admission_evidence(AdmissionEvidenceRecorder& recorder, std::string_view peer, Bytes receipt,
                              rt::Instant started, bool first_attempt) {
    recorder.queue(NotedAdmission{
        .peer = std::string(peer), .receipt = std::move(receipt), .started = started, .first_attempt = first_attempt});
}

void queue_admission_response(AdmissionEvidenceRecorder& recorder, std::string_view peer) {
    recorder.queue(AdmissionResponse{.peer = std::string(peer)});
}

rt::Task<void> run_admission_evidence_recorder(rt::mpsc::Receiver<AdmissionEvidenceRecord> records,
                                               std::shared_ptr<AdmissionEvidence> store,
                                               rt::CancellationToken cancellation) {
    for (;;) {
        auto next = records.receive();
        auto stop = cancellation.cancelled();
        auto woke = co_await rt::select(std::move(stop), std::move(next));
        if (woke.index() == 0) co_return;
        auto& record = std::get<1>(woke);
        if (!record) co_return;
        if (auto* noted = std::get_if<NotedAdmission>(&*record)) {
            note_admission_attempt(*store, noted->peer, std::move(noted->receipt), noted->started,
                                   noted->first_attempt);
        } else {
            record_admission_evidence(*store, std::get<AdmissionResponse>(*record).peer);
        }
    }
}

}  // namespace korvane::mesh_vpn::mesh
