// The gate's synchronous side: credit arithmetic, the policy setter, the
// scheduler's decision step, and a reservation's start, resize and release.
#include "relay/transport/emission_gate/emission_credit.hpp"

#include "relay/transport/emission_gate/emission_gate.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace korvane::relay::transport {

using detail::EmissionGateOps;
using detail::EmissionGateShared;

namespace emission_credit {

EmissionUnits saturating_add(EmissionUnits a, EmissionUnits b) {
    EmissionUnits sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<EmissionUnits>::max();
    return sum;
}

EmissionUnits saturating_sub(EmissionUnits a, EmissionUnits b) {
    return a > b ? a - b : 0;
}

EmissionUnits units_of(std::uint64_t bytes) {
    return EmissionUnits{bytes} * kEmissionUnitsPerByte;
}

EmissionInstant ready_instant(EmissionInstant now, EmissionUnits needed, EmissionUnits credit,
                              std::uint64_t bytes_per_second) {
    const EmissionUnits shortfall = saturating_sub(needed, credit);
    const EmissionUnits nanos = shortfall / bytes_per_second + (shortfall % bytes_per_second != 0 ? 1 : 0);
    const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(EmissionInstant::max() - now).count();
    if (room <= 0 || nanos >= static_cast<EmissionUnits>(room)) return EmissionInstant::max();
    return now + std::chrono::duration_cast<EmissionInstant::duration>(
                     std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

EmissionUnits free_window(const EmissionCreditBucket& bucket) {
    return saturating_sub(kEmissionLimit, bucket.outstanding);
}

bool policy_changed_for(const EmissionCreditBucket& bucket, std::uint64_t generation) {
    return bucket.enforced && (bucket.bytes_per_second == 0 || bucket.policy_generation != generation);
}

void wake_scheduler(EmissionGateShared& gate, bool scheduler_running) {
    if (scheduler_running) gate.notifier.notify_one();
}

}  // namespace emission_credit

using namespace emission_credit;

namespace {

std::optional<EmissionInstant> earliest_deadline(const EmissionCreditBucket& bucket) {
    if (bucket.waiters_by_deadline.empty()) return std::nullopt;
    return bucket.waiters_by_deadline.begin()->first;
}

// Takes a waiter out of the queue and books its need as a charged grant.
EmissionPoll serve_charged(const std::shared_ptr<EmissionGateShared>& gate, EmissionCreditBucket& bucket,
                           std::uint64_t sequence) {
    EmissionWaiter waiter = std::move(*remove_emission_waiter(bucket, sequence));
    bucket.credit = saturating_sub(bucket.credit, waiter.need);
    bucket.outstanding = saturating_add(bucket.outstanding, waiter.need);
    return {EmissionPoll::Ready{std::move(waiter.reply),
                                EmissionGateOps::grant(waiter.need, bucket.policy_generation, gate, true, true)}};
}

EmissionPoll refuse(EmissionCreditBucket& bucket, std::uint64_t sequence, EmissionGateError error) {
    EmissionWaiter waiter = std::move(*remove_emission_waiter(bucket, sequence));
    return {EmissionPoll::Ready{std::move(waiter.reply), std::unexpected(error)}};
}

}  // namespace

EmissionGate new_emission_gate(std::shared_ptr<platform::runtime::Clock> clock) {
    return EmissionGate(std::make_shared<EmissionGateShared>(std::move(clock)));
}

detail::EmissionGateShared::EmissionGateShared(std::shared_ptr<platform::runtime::Clock> clock_in)
    : clock(std::move(clock_in)) {
    bucket.last_refill = clock->now();
}

std::uint32_t EmissionGate::most_concurrent_schedulers() const {
    return shared_->most_live_schedulers.load(std::memory_order_acquire);
}

LockedEmissionBucket lock_emission_gate(const EmissionGate& gate) {
    EmissionGateShared& shared = *EmissionGateOps::shared(gate);
    return LockedEmissionBucket(std::unique_lock(shared.mutex), shared.bucket);
}

void refill_emission_credit(EmissionCreditBucket& bucket, EmissionInstant now) {
    const EmissionInstant until = std::max(now, bucket.last_refill);
    if (bucket.enforced) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(until - bucket.last_refill).count();
        // A u64 rate times a non-negative i64 count fits in 128 bits.
        const EmissionUnits accrued =
            EmissionUnits{bucket.bytes_per_second} * static_cast<EmissionUnits>(std::max<std::int64_t>(elapsed, 0));
        bucket.credit = std::min(saturating_add(bucket.credit, accrued), emission_credit_capacity(bucket));
    }
    bucket.last_refill = until;
}

EmissionUnits emission_credit_capacity(const EmissionCreditBucket& bucket) {
    EmissionUnits depth = bucket.base_capacity;
    if (!bucket.waiters_by_need.empty()) depth = std::max(depth, bucket.waiters_by_need.rbegin()->first);
    return std::min(free_window(bucket), depth);
}

std::optional<EmissionWaiter> remove_emission_waiter(EmissionCreditBucket& bucket, std::uint64_t sequence) {
    auto found = bucket.waiters.find(sequence);
    if (found == bucket.waiters.end()) return std::nullopt;
    EmissionWaiter waiter = std::move(found->second);
    bucket.waiters.erase(found);
    if (auto by_need = bucket.waiters_by_need.find(waiter.need); by_need != bucket.waiters_by_need.end()) {
        by_need->second.erase(sequence);
        if (by_need->second.empty()) bucket.waiters_by_need.erase(by_need);
    }
    if (waiter.deadline) bucket.waiters_by_deadline.erase({*waiter.deadline, sequence});
    return waiter;
}

void set_emission_policy(const EmissionGate& gate, bool enforced, std::uint64_t bytes_per_second,
                         std::uint32_t work_quantum_bytes) {
    EmissionGateShared& shared = *EmissionGateOps::shared(gate);
    bool scheduler_running = false;
    {
        std::lock_guard lock(shared.mutex);
        EmissionCreditBucket& bucket = shared.bucket;
        if (!bucket.enforced && !enforced) return;
        if (bucket.enforced && enforced && bucket.bytes_per_second == bytes_per_second) return;
        refill_emission_credit(bucket, shared.clock->now());
        const bool old_enforced = bucket.enforced;
        const std::uint64_t old_rate = bucket.bytes_per_second;
        bucket.enforced = enforced;
        bucket.bytes_per_second = bytes_per_second;
        bucket.base_capacity = enforced ? units_of(std::min(bytes_per_second, kEmissionByteBound)) : 0;
        const bool rate_change_only = old_enforced && enforced && old_rate != 0 && bytes_per_second != 0;
        if (!rate_change_only) {
            bucket.policy_generation += 1;
            const std::uint64_t allowance =
                std::min({std::uint64_t{work_quantum_bytes}, bytes_per_second, kEmissionByteBound});
            bucket.credit = enforced ? std::min(emission_credit_capacity(bucket), units_of(allowance)) : 0;
        }
        scheduler_running = bucket.scheduler_running;
    }
    wake_scheduler(shared, scheduler_running);
}

EmissionPoll poll_emission_credit(const EmissionGate& gate) {
    const std::shared_ptr<EmissionGateShared>& shared = EmissionGateOps::shared(gate);
    std::lock_guard lock(shared->mutex);
    EmissionCreditBucket& bucket = shared->bucket;
    const EmissionInstant now = shared->clock->now();
    refill_emission_credit(bucket, now);
    if (bucket.waiters.empty()) {
        // The scheduler ends here, under the lock that a request needs to
        // start the next one.
        if (std::exchange(bucket.scheduler_running, false))
            shared->live_schedulers.fetch_sub(1, std::memory_order_acq_rel);
        return {EmissionPoll::Idle{}};
    }

    // Expiry first, one waiter per step, wherever it stands in the queue.
    if (!bucket.waiters_by_deadline.empty() && bucket.waiters_by_deadline.begin()->first <= now) {
        const std::uint64_t sequence = bucket.waiters_by_deadline.begin()->second;
        const bool window_short = bucket.waiters.at(sequence).need > free_window(bucket);
        return refuse(bucket, sequence,
                      window_short ? EmissionGateError::CapacityUnavailableBeforeExpiry
                                   : EmissionGateError::ExpiredBeforeTransportEmission);
    }

    auto head = bucket.waiters.begin();
    const std::uint64_t head_sequence = head->first;
    if (!bucket.enforced) {
        EmissionWaiter waiter = std::move(*remove_emission_waiter(bucket, head_sequence));
        return {
            EmissionPoll::Ready{std::move(waiter.reply),
                                EmissionGateOps::grant(waiter.need, bucket.policy_generation, shared, false, true)}};
    }

    if (bucket.bytes_per_second == 0) {
        // Only a patient request waits out a zero rate; the others are
        // refused in queue order, one per step.
        for (const auto& [sequence, waiter] : bucket.waiters)
            if (!waiter.patient) return refuse(bucket, sequence, EmissionGateError::PolicyDeniesTransmission);
        return {EmissionPoll::WaitUntil{earliest_deadline(bucket)}};
    }

    const EmissionWaiter& first = head->second;
    const EmissionUnits need = first.need;
    const EmissionUnits window = free_window(bucket);
    const std::uint64_t rate = bucket.bytes_per_second;
    if (need <= bucket.credit && need <= window) return serve_charged(shared, bucket, head_sequence);
    if (first.deadline && need <= window && ready_instant(now, need, bucket.credit, rate) >= *first.deadline)
        return refuse(bucket, head_sequence, EmissionGateError::CreditUnavailableBeforeExpiry);

    if (first.bypass_count < kEmissionHeadBypassBound) {
        const auto& [smallest_need, sequences] = *bucket.waiters_by_need.begin();
        const std::uint64_t candidate = *sequences.begin();
        if (candidate != head_sequence && smallest_need <= std::min(bucket.credit, window)) {
            const bool head_still_in_time = !first.deadline || ready_instant(now, saturating_add(need, smallest_need),
                                                                             bucket.credit, rate) < *first.deadline;
            if (head_still_in_time) {
                head->second.bypass_count += 1;
                return serve_charged(shared, bucket, candidate);
            }
        }
    }

    if (need > window) return {EmissionPoll::WaitUntil{earliest_deadline(bucket)}};
    EmissionInstant wake = ready_instant(now, need, bucket.credit, rate);
    if (auto deadline = earliest_deadline(bucket)) wake = std::min(wake, *deadline);
    return {EmissionPoll::WaitUntil{wake}};
}

void cancel_emission_waiter(const EmissionGate& gate, std::uint64_t sequence) {
    EmissionGateShared& shared = *EmissionGateOps::shared(gate);
    bool removed = false;
    bool scheduler_running = false;
    {
        std::lock_guard lock(shared.mutex);
        // Dropping the waiter closes its reply channel.
        removed = remove_emission_waiter(shared.bucket, sequence).has_value();
        scheduler_running = shared.bucket.scheduler_running;
    }
    if (removed) wake_scheduler(shared, scheduler_running);
}

bool emission_policy_changed(const EmissionReservation& reservation) {
    const auto& shared = EmissionGateOps::shared(reservation);
    if (!shared) return true;
    std::lock_guard lock(shared->mutex);
    return policy_changed_for(shared->bucket, reservation.policy_generation());
}

std::expected<void, AnyError> start_emission_reservation(EmissionReservation& reservation) {
    const auto& shared = EmissionGateOps::shared(reservation);
    if (!shared) return std::unexpected(emission_policy_changed_error());
    std::lock_guard lock(shared->mutex);
    if (policy_changed_for(shared->bucket, reservation.policy_generation()))
        return std::unexpected(emission_policy_changed_error());
    EmissionGateOps::set_started(reservation);
    return {};
}

std::expected<void, AnyError> resize_emission_reservation(EmissionReservation& reservation, std::uint64_t new_bytes) {
    const auto& shared = EmissionGateOps::shared(reservation);
    if (!shared || new_bytes == 0 || new_bytes > kEmissionByteBound || reservation.started())
        return std::unexpected(AnyError(EmissionGateError::ReservationCannotBeResized));
    const EmissionUnits wanted = units_of(new_bytes);
    if (wanted > reservation.reserved()) return std::unexpected(AnyError(EmissionGateError::ExceedsReservedByteBound));
    const EmissionUnits freed = reservation.reserved() - wanted;
    bool scheduler_running = false;
    {
        std::lock_guard lock(shared->mutex);
        EmissionCreditBucket& bucket = shared->bucket;
        if (policy_changed_for(bucket, reservation.policy_generation()))
            return std::unexpected(emission_policy_changed_error());
        if (freed > 0 && reservation.charged()) {
            refill_emission_credit(bucket, shared->clock->now());
            bucket.outstanding = saturating_sub(bucket.outstanding, freed);
            if (bucket.policy_generation == reservation.policy_generation())
                bucket.credit = std::min(saturating_add(bucket.credit, freed), emission_credit_capacity(bucket));
        }
        EmissionGateOps::set_reserved(reservation, wanted);
        scheduler_running = bucket.scheduler_running;
    }
    if (freed > 0) wake_scheduler(*shared, scheduler_running);
    return {};
}

void EmissionReservation::release() noexcept {
    if (!gate_ || !charged_) return;
    bool scheduler_running = false;
    {
        std::lock_guard lock(gate_->mutex);
        EmissionCreditBucket& bucket = gate_->bucket;
        refill_emission_credit(bucket, gate_->clock->now());
        bucket.outstanding = saturating_sub(bucket.outstanding, reserved_);
        // An unsent payload gives its credit back; a started one used it.
        if (policy_generation_ == bucket.policy_generation && !started_)
            bucket.credit = std::min(saturating_add(bucket.credit, reserved_), emission_credit_capacity(bucket));
        scheduler_running = bucket.scheduler_running;
    }
    charged_ = false;
    wake_scheduler(*gate_, scheduler_running);
}

EmissionReservation::EmissionReservation(EmissionReservation&& other) noexcept
    : reserved_(other.reserved_),
      policy_generation_(other.policy_generation_),
      gate_(std::move(other.gate_)),
      charged_(std::exchange(other.charged_, false)),
      started_(other.started_),
      waited_(other.waited_) {}

EmissionReservation& EmissionReservation::operator=(EmissionReservation&& other) noexcept {
    if (this != &other) {
        release();
        reserved_ = other.reserved_;
        policy_generation_ = other.policy_generation_;
        gate_ = std::move(other.gate_);
        charged_ = std::exchange(other.charged_, false);
        started_ = other.started_;
        waited_ = other.waited_;
    }
    return *this;
}

EmissionReservation::~EmissionReservation() {
    release();
}

std::expected<std::optional<platform::runtime::SemaphorePermit>, AnyError> try_acquire_preparation_permit(
    const EmissionGate& gate) {
    EmissionGateShared& shared = *EmissionGateOps::shared(gate);
    std::optional<platform::runtime::Semaphore> permits;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.bucket.enforced) return std::optional<platform::runtime::SemaphorePermit>();
        if (!shared.preparation_permits) shared.preparation_permits.emplace(kPreparationPermits);
        permits = shared.preparation_permits;  // copies share the semaphore
    }
    auto permit = permits->try_acquire();
    if (!permit) return std::unexpected(AnyError(EmissionGateError::PreparationCapacityExhausted));
    return std::optional<platform::runtime::SemaphorePermit>(std::move(*permit));
}

EmissionGateHoldings emission_gate_holdings(const EmissionGate& gate) {
    EmissionGateShared& shared = *EmissionGateOps::shared(gate);
    std::lock_guard lock(shared.mutex);
    EmissionGateHoldings holdings{.credit = shared.bucket.outstanding, .preparations = 0};
    if (shared.preparation_permits) {
        holdings.preparations = kPreparationPermits - shared.preparation_permits->available_permits();
    }
    return holdings;
}

}  // namespace korvane::relay::transport
