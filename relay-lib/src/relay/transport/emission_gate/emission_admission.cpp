// The gate's asynchronous side: admitting a request (at once, or into the
// queue), waiting for the scheduler's answer, and the scheduler task.
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/runtime.hpp"

#include "relay/transport/emission_gate/emission_credit.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"

#include <algorithm>
#include <limits>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::relay::transport {

using detail::EmissionGateOps;
using detail::EmissionGateShared;
using namespace emission_credit;
namespace rt = platform::runtime;

namespace {

struct QueuedRequest {
    std::uint64_t sequence = 0;
    rt::oneshot::Receiver<EmissionGrant> reply;
};
using Admission = std::variant<EmissionReservation, QueuedRequest>;

// What admission must do once the lock is given up.
struct AfterUnlock {
    bool wake = false;
    bool spawn = false;
};

// The admission checks, with the bucket locked.
std::expected<Admission, EmissionGateError> admit_locked(const std::shared_ptr<EmissionGateShared>& shared,
                                                         std::uint64_t payload_bytes, const EmissionDeadline& deadline,
                                                         bool patient, std::optional<EmissionReservation>& prior,
                                                         AfterUnlock& after) {
    EmissionCreditBucket& bucket = shared->bucket;
    const EmissionInstant now = shared->clock->now();
    if (deadline && now >= *deadline) return std::unexpected(EmissionGateError::ExpiredBeforeTransportEmission);
    refill_emission_credit(bucket, now);
    const EmissionUnits need = units_of(payload_bytes);

    // The replaced reservation's credit comes back first; the request's own
    // need counts towards the cap, so that credit it is about to use again
    // is not lost to it.
    if (prior && prior->charged()) {
        bucket.outstanding = saturating_sub(bucket.outstanding, prior->reserved());
        if (prior->policy_generation() == bucket.policy_generation && !prior->started()) {
            const EmissionUnits cap = std::min(free_window(bucket), std::max(emission_credit_capacity(bucket), need));
            bucket.credit = std::min(saturating_add(bucket.credit, prior->reserved()), cap);
        }
        EmissionGateOps::set_uncharged(*prior);
        after.wake = bucket.scheduler_running;
    }

    const bool zero_rate = bucket.enforced && bucket.bytes_per_second == 0;
    if (zero_rate && !patient) return std::unexpected(EmissionGateError::PolicyDeniesTransmission);

    // Nobody queued: grant at once when nothing is enforced, or when the
    // credit and the free window cover the need. A request never overtakes
    // queued ones.
    if (bucket.waiters.empty() && !zero_rate) {
        if (!bucket.enforced) return EmissionGateOps::grant(need, bucket.policy_generation, shared, false, false);
        if (need <= bucket.credit && need <= free_window(bucket)) {
            bucket.credit -= need;
            bucket.outstanding = saturating_add(bucket.outstanding, need);
            return EmissionGateOps::grant(need, bucket.policy_generation, shared, true, false);
        }
    }

    // A request that cannot accrue its credit before its deadline is refused
    // now. When the free window is what holds it back, the scheduler decides.
    if (bucket.enforced && !zero_rate && deadline && need <= free_window(bucket) &&
        ready_instant(now, need, bucket.credit, bucket.bytes_per_second) >= *deadline)
        return std::unexpected(EmissionGateError::CreditUnavailableBeforeExpiry);

    const std::size_t bound = patient ? kPatientEmissionWaiterBound : kEmissionWaiterBound;
    if (bucket.waiters.size() >= bound) return std::unexpected(EmissionGateError::AdmissionCapacityExhausted);
    if (bucket.next_sequence == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(EmissionGateError::AdmissionSequenceExhausted);

    const std::uint64_t sequence = bucket.next_sequence++;
    auto [reply_tx, reply_rx] = rt::oneshot::channel<EmissionGrant>();
    bucket.waiters.emplace(sequence, EmissionWaiter{deadline, need, 0, std::move(reply_tx), patient});
    bucket.waiters_by_need[need].insert(sequence);
    if (deadline) bucket.waiters_by_deadline.emplace(*deadline, sequence);
    after.spawn = !std::exchange(bucket.scheduler_running, true);
    after.wake = !after.spawn;
    return QueuedRequest{sequence, std::move(reply_rx)};
}

std::expected<Admission, EmissionGateError> admit_emission_request(const EmissionGate& gate,
                                                                   std::uint64_t payload_bytes,
                                                                   const EmissionDeadline& deadline, bool patient,
                                                                   std::optional<EmissionReservation>& prior) {
    if (payload_bytes > kEmissionByteBound) return std::unexpected(EmissionGateError::ExceedsReceiveLimit);
    const std::shared_ptr<EmissionGateShared>& shared = EmissionGateOps::shared(gate);
    // A reservation of another gate is given back to its own gate.
    if (prior && EmissionGateOps::shared(*prior) != shared) prior.reset();
    AfterUnlock after;
    auto admission = [&] {
        std::lock_guard lock(shared->mutex);
        return admit_locked(shared, payload_bytes, deadline, patient, prior, after);
    }();
    if (after.spawn) {
        // Detached: it ends by itself once the queue is empty.
        (void)rt::spawn(run_emission_scheduler(gate));
    } else if (after.wake) {
        shared->notifier.notify_one();
    }
    return admission;
}

// Withdraws the queued request when the admission ends without its answer.
class WaiterGuard {
public:
    WaiterGuard(EmissionGate gate, std::uint64_t sequence) : gate_(std::move(gate)), sequence_(sequence) {}
    WaiterGuard(const WaiterGuard&) = delete;
    WaiterGuard& operator=(const WaiterGuard&) = delete;
    ~WaiterGuard() { cancel_emission_waiter(gate_, sequence_); }

private:
    EmissionGate gate_;
    std::uint64_t sequence_;
};

// Counts the scheduler tasks from their start to the step that finds the
// queue empty (which ends the count under the gate's lock). A scheduler
// that ends before its queue is empty (its task was aborted) closes every
// queued request, so nobody waits on a scheduler that no longer exists.
class SchedulerPresence {
public:
    explicit SchedulerPresence(std::shared_ptr<EmissionGateShared> gate) : gate_(std::move(gate)) {
        const std::uint32_t live = gate_->live_schedulers.fetch_add(1, std::memory_order_acq_rel) + 1;
        std::uint32_t most = gate_->most_live_schedulers.load(std::memory_order_acquire);
        while (most < live && !gate_->most_live_schedulers.compare_exchange_weak(most, live)) {
        }
    }
    SchedulerPresence(const SchedulerPresence&) = delete;
    SchedulerPresence& operator=(const SchedulerPresence&) = delete;
    ~SchedulerPresence() {
        if (idle_) return;
        std::map<std::uint64_t, EmissionWaiter> orphans;
        {
            std::lock_guard lock(gate_->mutex);
            EmissionCreditBucket& bucket = gate_->bucket;
            orphans.swap(bucket.waiters);
            bucket.waiters_by_need.clear();
            bucket.waiters_by_deadline.clear();
            if (std::exchange(bucket.scheduler_running, false))
                gate_->live_schedulers.fetch_sub(1, std::memory_order_acq_rel);
        }
        // `orphans` closes every reply channel as it goes.
    }
    void idle() { idle_ = true; }

private:
    std::shared_ptr<EmissionGateShared> gate_;
    bool idle_ = false;
};

}  // namespace

rt::Task<std::expected<EmissionReservation, AnyError>> acquire_emission_reservation(
    EmissionGate gate, std::uint64_t payload_bytes, EmissionDeadline deadline, bool patient,
    std::optional<EmissionReservation> prior) {
    auto admission = admit_emission_request(gate, payload_bytes, deadline, patient, prior);
    if (!admission) co_return std::unexpected(AnyError(admission.error()));
    if (auto* granted = std::get_if<EmissionReservation>(&*admission)) co_return std::move(*granted);
    auto* queued = std::get_if<QueuedRequest>(&*admission);
    // Declared in this order so that leaving early closes the reply channel
    // first, then withdraws the request, then drops `prior`.
    const WaiterGuard withdraw(gate, queued->sequence);
    rt::oneshot::Receiver<EmissionGrant> reply = std::move(queued->reply);
    auto answer = co_await reply.receive();
    if (!answer) co_return std::unexpected(AnyError(EmissionGateError::SchedulerStopped));
    if (!*answer) co_return std::unexpected(AnyError(answer->error()));
    co_return std::move(**answer);
}

rt::Task<void> run_emission_scheduler(EmissionGate gate) {
    const std::shared_ptr<EmissionGateShared> shared = EmissionGateOps::shared(gate);
    SchedulerPresence presence(shared);
    bool notifier_first = false;
    for (;;) {
        EmissionPoll poll = poll_emission_credit(gate);
        if (auto* ready = std::get_if<EmissionPoll::Ready>(&poll.step)) {
            // A grant whose requester has gone comes back and is released
            // when `unsent` goes.
            auto unsent = std::move(ready->reply).send(std::move(ready->grant));
            continue;
        }
        if (std::holds_alternative<EmissionPoll::Idle>(poll.step)) {
            presence.idle();
            co_return;
        }
        const auto* wait = std::get_if<EmissionPoll::WaitUntil>(&poll.step);
        if (!wait->instant || *wait->instant == EmissionInstant::max()) {
            co_await shared->notifier.notified();
            continue;
        }
        // A wake-up sent since the step is kept by the notifier, so neither
        // order loses one; the order alternates so neither wait starves.
        notifier_first = !notifier_first;
        if (notifier_first)
            co_await rt::first_of(shared->notifier.notified_source(), shared->clock->alarm_source(*wait->instant));
        else
            co_await rt::first_of(shared->clock->alarm_source(*wait->instant), shared->notifier.notified_source());
    }
}

}  // namespace korvane::relay::transport
