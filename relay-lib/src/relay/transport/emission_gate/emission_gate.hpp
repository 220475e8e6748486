// The emission gate: how fast one local relay identity may put signed
// payloads onto the relay network. Each payload of at most 1,049,088 bytes
// must hold an `EmissionReservation` for its full size before its bytes are
// written. Reservations come from a credit bucket that fills at the policy
// rate and never lets live reservations hold more than 1,049,088 bytes
// together; a request that cannot be served at once waits in a bounded
// queue that one scheduler task per gate serves in arrival order (a small
// request may pass a large head a bounded number of times), answering each
// through its own reply channel, and refusing it when its signed deadline
// passes or cannot be met.
//
// For the relay transport's senders (which acquire, start, shrink and drop
// reservations) and for the upload pacing that installs the policy. The
// common case, no policy or enough credit with nobody queued, is decided
// under one short lock without a channel, a task or an allocation.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"

#include "relay/errors/any_error.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/transport/emission_gate/emission_gate_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

namespace korvane::relay::transport {

// Credit is counted in units of 10^-9 byte, so a rate in bytes per second
// times an elapsed time in nanoseconds gives units directly.
using EmissionUnits = unsigned __int128;
using EmissionInstant = platform::runtime::Instant;
// A payload's signed deadline on the monotonic clock; empty when it has none.
using EmissionDeadline = std::optional<EmissionInstant>;

inline constexpr EmissionUnits kEmissionUnitsPerByte = 1'000'000'000;
// The largest payload one reservation covers, and the most bytes all live
// charged reservations of a gate hold together: the largest relay stream.
inline constexpr std::uint64_t kEmissionByteBound = protocol::kMaxStreamBytes;
inline constexpr EmissionUnits kEmissionLimit = EmissionUnits{kEmissionByteBound} * kEmissionUnitsPerByte;
// Queued requests a new request may join: 32, or 64 for a patient one.
inline constexpr std::size_t kEmissionWaiterBound = 32;
inline constexpr std::size_t kPatientEmissionWaiterBound = 64;
// How often later requests may be served before the queue's head.
inline constexpr std::uint64_t kEmissionHeadBypassBound = 32;
inline constexpr std::size_t kPreparationPermits = 32;

namespace detail {
struct EmissionGateShared;
struct EmissionGateOps;
}  // namespace detail

class EmissionReservation;

// A counted handle to one gate; copies share it.
class EmissionGate {
public:
    explicit EmissionGate(std::shared_ptr<detail::EmissionGateShared> shared) : shared_(std::move(shared)) {}

    // The most scheduler tasks of this gate that were serving its queue at
    // one time.
    std::uint32_t most_concurrent_schedulers() const;

    friend bool operator==(const EmissionGate& a, const EmissionGate& b) { return a.shared_ == b.shared_; }

private:
    friend struct detail::EmissionGateOps;
    std::shared_ptr<detail::EmissionGateShared> shared_;
};

// A new gate with no policy enforced and an empty queue, on `clock`.
EmissionGate new_emission_gate(std::shared_ptr<platform::runtime::Clock> clock = platform::runtime::system_clock());

// Emission credit held for one payload. Moving it moves the claim; dropping
// it releases it: a charged reservation leaves the gate's `outstanding`,
// and one that never started gives its credit back while its policy
// generation is current.
class EmissionReservation {
public:
    // Holds nothing, like a reservation that was moved away; it cannot be
    // started or resized.
    EmissionReservation() = default;
    EmissionReservation(EmissionReservation&& other) noexcept;
    EmissionReservation& operator=(EmissionReservation&& other) noexcept;
    EmissionReservation(const EmissionReservation&) = delete;
    EmissionReservation& operator=(const EmissionReservation&) = delete;
    ~EmissionReservation();

    EmissionUnits reserved() const { return reserved_; }
    // The payload bytes covered.
    std::uint64_t bytes() const { return static_cast<std::uint64_t>(reserved_ / kEmissionUnitsPerByte); }
    std::uint64_t policy_generation() const { return policy_generation_; }
    // Granted under an enforced policy, so counted in the gate's
    // `outstanding` until released.
    bool charged() const { return charged_; }
    bool started() const { return started_; }
    // Granted by the scheduler after waiting in the queue.
    bool waited() const { return waited_; }
    EmissionGate gate() const { return EmissionGate(gate_); }

private:
    friend struct detail::EmissionGateOps;
    EmissionReservation(EmissionUnits reserved, std::uint64_t generation,
                        std::shared_ptr<detail::EmissionGateShared> gate, bool charged, bool waited)
        : reserved_(reserved),
          policy_generation_(generation),
          gate_(std::move(gate)),
          charged_(charged),
          waited_(waited) {}
    void release() noexcept;

    EmissionUnits reserved_ = 0;
    std::uint64_t policy_generation_ = 0;
    std::shared_ptr<detail::EmissionGateShared> gate_;
    bool charged_ = false;
    bool started_ = false;
    bool waited_ = false;
};

// What the scheduler answers one queued request.
using EmissionGrant = std::expected<EmissionReservation, EmissionGateError>;

struct EmissionWaiter {
    EmissionDeadline deadline;
    EmissionUnits need = 0;
    std::uint64_t bypass_count = 0;
    platform::runtime::oneshot::Sender<EmissionGrant> reply;
    bool patient = false;
};

// The gate's state, guarded by its lock.
struct EmissionCreditBucket {
    bool enforced = false;
    std::uint64_t bytes_per_second = 0;
    EmissionInstant last_refill;
    EmissionUnits credit = 0;
    // One second of the rate, at most the byte bound, while enforced.
    EmissionUnits base_capacity = 0;
    // Units held by live charged reservations.
    EmissionUnits outstanding = 0;
    std::uint64_t policy_generation = 0;
    std::map<std::uint64_t, EmissionWaiter> waiters;
    std::map<EmissionUnits, std::set<std::uint64_t>> waiters_by_need;
    std::set<std::pair<EmissionInstant, std::uint64_t>> waiters_by_deadline;
    std::uint64_t next_sequence = 0;
    bool scheduler_running = false;
};

// The bucket under its lock; the gate's operations and tests read and change
// it only through one of these.
class LockedEmissionBucket {
public:
    LockedEmissionBucket(std::unique_lock<std::mutex> lock, EmissionCreditBucket& bucket)
        : lock_(std::move(lock)), bucket_(&bucket) {}
    EmissionCreditBucket& operator*() const { return *bucket_; }
    EmissionCreditBucket* operator->() const { return bucket_; }
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<std::mutex> lock_;
    EmissionCreditBucket* bucket_;
};

LockedEmissionBucket lock_emission_gate(const EmissionGate& gate);

// Accrues credit up to `now` (at the rate, up to the capacity) while
// enforced; `last_refill` never moves back.
void refill_emission_credit(EmissionCreditBucket& bucket, EmissionInstant now);
// min(limit - outstanding, max(base capacity, the largest waiting need)).
EmissionUnits emission_credit_capacity(const EmissionCreditBucket& bucket);
// Takes a waiter out of all three indexes.
std::optional<EmissionWaiter> remove_emission_waiter(EmissionCreditBucket& bucket, std::uint64_t sequence);

// Installs the identity's policy: enforced or not, its rate and the credit
// a newly enforced policy starts with. Switching enforcement, or setting or
// leaving a zero rate, starts a new policy generation: older reservations
// can then neither start nor resize and give no credit back. A change
// between two non-zero rates keeps the generation and the credit.
void set_emission_policy(const EmissionGate& gate, bool enforced, std::uint64_t bytes_per_second,
                         std::uint32_t work_quantum_bytes);

// Admits one payload of `payload_bytes`. `patient` lets it wait out an
// enforced zero rate (until its deadline or a policy change) where others
// are refused at once. `prior` is a reservation this request replaces: its
// credit is returned before the request is judged. Dropping the operation
// while it waits withdraws the request; a reservation the scheduler sent
// at that moment is released.
platform::runtime::Task<std::expected<EmissionReservation, AnyError>> acquire_emission_reservation(
    EmissionGate gate, std::uint64_t payload_bytes, EmissionDeadline deadline, bool patient,
    std::optional<EmissionReservation> prior = std::nullopt);

// One scheduler step under the lock: an answer for one queued request, a
// wait (until an instant, or only for a wake-up), or idle (no request left;
// the scheduler is then marked as gone under the same lock).
struct EmissionPoll {
    struct Ready {
        platform::runtime::oneshot::Sender<EmissionGrant> reply;
        EmissionGrant grant;
    };
    struct WaitUntil {
        std::optional<EmissionInstant> instant;
    };
    struct Idle {};
    std::variant<Ready, WaitUntil, Idle> step;
};
EmissionPoll poll_emission_credit(const EmissionGate& gate);

// The scheduler task: started by the first request that has to queue while
// none runs; ends when a step finds the queue empty.
platform::runtime::Task<void> run_emission_scheduler(EmissionGate gate);

// Withdraws a queued request: its reply channel closes and the scheduler is
// woken. Nothing happens when the request was already answered.
void cancel_emission_waiter(const EmissionGate& gate, std::uint64_t sequence);

// Whether the policy changed under the reservation: enforced now, and its
// rate is zero or its generation is not the reservation's. An empty
// reservation counts as changed, so it is never started or resized.
bool emission_policy_changed(const EmissionReservation& reservation);
// Marks the reservation started, just before its payload is written;
// `EmissionPolicyChanged` when the policy changed under it.
std::expected<void, AnyError> start_emission_reservation(EmissionReservation& reservation);
// Shrinks an unstarted reservation to the bytes really written.
std::expected<void, AnyError> resize_emission_reservation(EmissionReservation& reservation, std::uint64_t new_bytes);

// One of the gate's 32 preparation permits while a policy is enforced (none
// is needed otherwise); it returns to the gate when dropped.
std::expected<std::optional<platform::runtime::SemaphorePermit>, AnyError> try_acquire_preparation_permit(
    const EmissionGate& gate);

// What the gate has handed out and not yet got back: the credit units of
// live charged reservations and the preparation permits in use.
struct EmissionGateHoldings {
    EmissionUnits credit = 0;
    std::size_t preparations = 0;
    friend bool operator==(const EmissionGateHoldings&, const EmissionGateHoldings&) = default;
};
EmissionGateHoldings emission_gate_holdings(const EmissionGate& gate);

namespace detail {

struct EmissionGateShared {
    explicit EmissionGateShared(std::shared_ptr<platform::runtime::Clock> clock);

    std::shared_ptr<platform::runtime::Clock> clock;
    std::mutex mutex;
    EmissionCreditBucket bucket;
    // Its one waiter is the scheduler; a wake-up sent while the scheduler is
    // between a step and its wait is kept for that wait.
    platform::runtime::Notify notifier;
    // Created under the lock on first use.
    std::optional<platform::runtime::Semaphore> preparation_permits;
    std::atomic<std::uint32_t> live_schedulers{0};
    std::atomic<std::uint32_t> most_live_schedulers{0};
};

// The gate's internals, for the gate's own source files.
struct EmissionGateOps {
    static const std::shared_ptr<EmissionGateShared>& shared(const EmissionGate& gate) { return gate.shared_; }
    static const std::shared_ptr<EmissionGateShared>& shared(const EmissionReservation& r) { return r.gate_; }
    static EmissionReservation grant(EmissionUnits reserved, std::uint64_t generation,
                                     std::shared_ptr<EmissionGateShared> gate, bool charged, bool waited) {
        return EmissionReservation(reserved, generation, std::move(gate), charged, waited);
    }
    static void set_started(EmissionReservation& r) { r.started_ = true; }
    static void set_reserved(EmissionReservation& r, EmissionUnits reserved) { r.reserved_ = reserved; }
    static void set_uncharged(EmissionReservation& r) { r.charged_ = false; }
};

}  // namespace detail

}  // namespace korvane::relay::transport
