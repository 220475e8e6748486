/*
 * Keeps one shared authorization record current, changes it and ends it, for the handles that
 * point at it. The currency check reads atomics and takes the state lock only for a handle with an
 * endpoint; rebinding, renewal and permit acquisition pass it before they go on. Session, deadline
 * and active flag change under the state lock after construction, while cancellation sets its flag
 * and token without that lock. Activation, rebinding and cancellation publish their change first
 * and then wait for earlier guarded steps, in that order and with the state lock released.
 * Retirement cancels and then drains the flow gate.
 */
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/runtime/coarse_clock.hpp"

namespace korvane::mesh_vpn::admission::home_authorization {

namespace rt = platform::runtime;

namespace {

// The steps the calling thread is inside, innermost first.
thread_local StepQuiescence::Scope* t_steps = nullptr;

ServiceError state_error(std::string text) {
    return ServiceError{ServiceError::State{std::move(text)}};
}

}  // namespace

ServiceError readmission_required() {
    return ServiceError{ServiceError::HomeReadmissionRequired{}};
}

ServiceError authorization_state_unavailable() {
    return state_error("Home authorization state is unavailable");
}

// The expiry is part of the identity: the same key with a different expiry does not match.
bool bindings_match(const PeerSessionBinding& a, const PeerSessionBinding& b) noexcept {
    return a.session_expiry == b.session_expiry && a.session_key == b.session_key;
}

std::expected<void, ServiceError> check_live_home_endpoint(const HomePeerLink& link,
                                                           const HomeEndpointBinding& endpoint) {
    return link.check_live_endpoint(endpoint);
}

// ---- Step quiescence ---------------------------------------------------------

StepQuiescence::Scope::Scope(StepQuiescence& steps) noexcept : steps_(&steps) {
    for (;;) {
        const unsigned phase = steps.phase_.load();
        steps.running_[phase & 1].fetch_add(1);
        // The phase is read again after counting, because a waiter may have advanced it in between
        // and already found this side drained. The whole number is compared, not its parity: a
        // step that read 4 and now sees 5 or 6 takes its count back and tries again.
        if (steps.phase_.load() == phase) {
            phase_ = phase & 1;
            break;
        }
        steps.running_[phase & 1].fetch_sub(1);
    }
    // Links the thread's running steps into a stack through the scopes themselves, so a scope must
    // be destroyed on the thread that made it and in reverse order of entry.
    outer_ = t_steps;
    t_steps = this;
}

StepQuiescence::Scope::~Scope() {
    t_steps = outer_;
    steps_->running_[phase_].fetch_sub(1);
}

// Advances the phase so that new steps count on the other side, then waits for the old side to
// drain. With phase 4, the old side is 0 and steps entering afterwards count on side 1, so a
// steady stream of new steps cannot prolong the wait. The writer lock keeps a second caller from
// advancing the phase during the drain.
void StepQuiescence::wait_for_earlier_steps() noexcept {
    std::lock_guard lock(writer_);
    const unsigned old = phase_.load() & 1;
    phase_.fetch_add(1);
    std::uint64_t own = 0;
    // The caller's own steps cannot leave until this call returns, so waiting for zero would hang.
    // Two nested steps of this authorization on the old side give own = 2, and the wait ends once
    // the count is down to 2.
    for (const Scope* s = t_steps; s; s = s->outer_)
        if (s->steps_ == this && s->phase_ == old) ++own;
    while (running_[old].load() > own)
        std::this_thread::yield();
}

// ---- The shared record -------------------------------------------------------

HomeAuthorizationState::HomeAuthorizationState(std::shared_ptr<rt::Clock> clock, HomeLeaseRecord lease,
                                               PeerSessionBinding session, bool active)
    : clock_(std::move(clock)),
      coarse_reads_(dynamic_cast<const rt::SystemClock*>(clock_.get()) != nullptr),
      lease_(lease),
      session_(session),
      deadline_(clock_->now() + kAuthorizationLifetime),
      active_(active) {}

// A coarse reading can only settle the answer as true; false comes from the precise clock. For
// `at` = 60 s, a coarse 58.5 s gives 59.5 < 60 and returns at once, while 59.2 s gives 60.2 and
// falls through to the precise read.
bool HomeAuthorizationState::before(Instant at) const noexcept {
    if (coarse_reads_)
        if (const std::optional<Instant> floor = rt::coarse_system_now(); floor && *floor + kCoarseClockMargin < at)
            return true;
    return clock_->now() < at;
}

bool HomeAuthorizationState::before_deadline() const noexcept {
    if (coarse_reads_)
        if (const std::optional<Instant> floor = rt::coarse_system_now();
            floor && *floor + kCoarseClockMargin < deadline())
            return true;
    // Loading the deadline first could refuse a renewed authorization: load 60 s, a renewal at
    // 59.9 s moves it to 119.9 s, then the clock reads 60.1 s and is compared with the stale 60 s.
    const Instant now = clock_->now();
    return now < deadline();
}

// The token is asked as well, so a cancelled token counts even when the flag was not set through
// `fire_cancel`.
bool HomeAuthorizationState::cancel_fired() const noexcept {
    return cancel_fired_.load() || cancel_.is_cancelled();
}

HomeAuthorizationState::Fields HomeAuthorizationState::read() const {
    std::lock_guard lock(mutex_);
    // Relaxed loads suffice because deadline and active flag are written under this same lock.
    // `cancelled` is the flag alone and is written without the lock, so it may turn true right
    // after this read.
    return Fields{session_, deadline_.load(std::memory_order_relaxed), active_.load(std::memory_order_relaxed),
                  cancel_fired_.load()};
}

// The caller holds `mutex_`. The epoch moves before the notification, so a woken waiter finds the
// new epoch.
void HomeAuthorizationState::fire_changed_locked() {
    change_epoch_.fetch_add(1);
    changed_.notify_waiters();
}

void HomeAuthorizationState::fire_cancel() {
    // The flag goes first, so whoever the token wakes already finds `cancelled` set in `read()`.
    // Nothing here clears it again.
    cancel_fired_.store(true);
    cancel_.cancel();
}

// ---- Operations --------------------------------------------------------------

namespace {

HomeAuthorization create(std::shared_ptr<rt::Clock> clock, HomeLeaseRecord lease, PeerSessionBinding session,
                         bool active) {
    // The handle carries no endpoint, so its currency check stops after flag, cancellation and
    // deadline.
    return HomeAuthorization(std::make_shared<HomeAuthorizationState>(std::move(clock), lease, session, active));
}

}  // namespace

HomeAuthorization create_home_authorization(std::shared_ptr<rt::Clock> clock, HomeLeaseRecord lease,
                                            PeerSessionBinding session) {
    return create(std::move(clock), lease, session, false);
}

HomeAuthorization create_active_home_authorization(std::shared_ptr<rt::Clock> clock, HomeLeaseRecord lease,
                                                   PeerSessionBinding session) {
    return create(std::move(clock), lease, session, true);
}

std::expected<void, ServiceError> HomeAuthorization::check_current() const {
    return check_home_authorization_current(*this);
}

std::expected<void, ServiceError> check_home_authorization_current(const HomeAuthorization& authorization) {
    // The hot path of every flow step: no lock, no precise clock read far
    // from the deadline. The flag is read before the deadline, so an
    // activation seen comes with its deadline.
    const HomeAuthorizationState& state = *authorization.shared();
    if (!state.active() || state.cancel_fired() || !state.before_deadline())
        return std::unexpected(readmission_required());
    const HomeEndpointBinding* endpoint = authorization.endpoint().get();
    if (!endpoint) return {};
    // After a rebind, a handle whose endpoint still names the old session is refused here, while
    // handles without an endpoint stay current.
    if (!bindings_match(endpoint->binding, state.read().session)) return std::unexpected(readmission_required());
    // The strong reference keeps the link alive during the call below; a link already destroyed
    // counts as an ended session.
    const std::shared_ptr<const HomePeerLink> link = endpoint->link.lock();
    if (!link) return std::unexpected(readmission_required());
    return check_live_home_endpoint(*link, *endpoint);
}

// Does not run the currency check, which would refuse an inactive record. Activating again is
// accepted and starts a fresh lifetime.
std::expected<void, ServiceError> activate_home_authorization(const HomeAuthorization& authorization) {
    HomeAuthorizationState& state = *authorization.shared();
    {
        std::lock_guard lock(state.mutex_);
        if (state.cancel_fired()) return std::unexpected(readmission_required());
        state.deadline_.store(state.clock().now() + kAuthorizationLifetime, std::memory_order_relaxed);
        // Stored after the deadline and with release order, which is what lets the deadline store
        // be relaxed: a reader that sees the flag also sees the deadline.
        state.active_.store(true, std::memory_order_release);
        state.fire_changed_locked();
    }
    // Outside the lock, since an earlier step may need the state lock to finish.
    state.steps().wait_for_earlier_steps();
    return {};
}

std::expected<void, ServiceError> rebind_home_authorization(const HomeAuthorization& authorization,
                                                            const PeerSessionBinding& binding) {
    if (auto current = check_home_authorization_current(authorization); !current) return current;
    HomeAuthorizationState& state = *authorization.shared();
    const Instant now = state.clock().now();
    // A session that expires exactly now is refused too.
    if (!(now < binding.session_expiry)) return std::unexpected(readmission_required());
    {
        std::lock_guard lock(state.mutex_);
        if (state.cancel_fired()) return std::unexpected(readmission_required());
        // Session and deadline change under one lock, so `read()` cannot pair the new session with
        // the old deadline.
        state.session_ = binding;
        state.deadline_.store(now + kAuthorizationLifetime, std::memory_order_release);
        state.fire_changed_locked();
    }
    state.steps().wait_for_earlier_steps();
    return {};
}

// Cancellation is not asked again under the lock: one that lands in between still wins, because
// the check tests it apart from the deadline.
std::expected<void, ServiceError> renew_home_authorization(const HomeAuthorization& authorization) {
    if (auto current = check_home_authorization_current(authorization); !current) return current;
    HomeAuthorizationState& state = *authorization.shared();
    const Instant deadline = state.clock().now() + kAuthorizationLifetime;
    std::lock_guard lock(state.mutex_);
    state.deadline_.store(deadline, std::memory_order_release);
    return {};
}

std::expected<void, ServiceError> require_home_session_binding(const HomeAuthorization& authorization,
                                                               const PeerSessionBinding& binding) {
    if (auto current = check_home_authorization_current(authorization); !current) return current;
    const HomeAuthorizationState& state = *authorization.shared();
    const Instant now = state.clock().now();
    const HomeAuthorizationState::Fields fields = state.read();
    // The deadline does not take the session's expiry into account, so the expiry is tested here
    // on its own. Binding and expiry come from one `read()` and belong together.
    if (bindings_match(fields.session, binding) && now < fields.session.session_expiry) return {};
    return std::unexpected(ServiceError{ServiceError::Security{"Home endpoint binding changed"}});
}

// The result is a snapshot; a later renewal or rebind moves the deadline without changing it.
std::expected<Instant, ServiceError> home_authorization_deadline(const HomeAuthorization& authorization) {
    if (auto current = check_home_authorization_current(authorization); !current)
        return std::unexpected(std::move(current.error()));
    return authorization.shared()->read().deadline;
}

std::expected<Instant, ServiceError> home_authorization_session_expiry(const HomeAuthorization& authorization) {
    if (auto current = check_home_authorization_current(authorization); !current)
        return std::unexpected(std::move(current.error()));
    return authorization.shared()->read().session.session_expiry;
}

std::expected<void, ServiceError> record_home_renewal_attempt(const HomeAuthorization& authorization,
                                                              const std::array<std::uint8_t, 16>& attempt_id) {
    if (auto current = check_home_authorization_current(authorization); !current) return current;
    HomeAuthorizationState& state = *authorization.shared();
    std::lock_guard lock(state.mutex_);
    // Replaces any earlier attempt, so only the latest identifier matches.
    state.renewal_attempt_ = attempt_id;
    return {};
}

// Works on an authorization that is no longer current as well; with no attempt recorded the answer
// is false, not an error.
std::expected<bool, ServiceError> home_authorization_renewal_matches(const HomeAuthorization& authorization,
                                                                     const std::array<std::uint8_t, 16>& attempt_id) {
    HomeAuthorizationState& state = *authorization.shared();
    std::lock_guard lock(state.mutex_);
    return state.renewal_attempt_.has_value() && *state.renewal_attempt_ == attempt_id;
}

std::expected<void, ServiceError> set_home_mdns_scope(const HomeAuthorization& authorization, HomeMdnsScope scope) {
    if (authorization.shared()->mdns_scope_.set(std::move(scope)))
        return std::unexpected(state_error("Home multicast DNS scope was initialized twice"));
    return {};
}

// The result refers to the value in the shared record, so the caller keeps a handle while using
// it.
std::expected<std::reference_wrapper<const HomeMdnsScope>, ServiceError> home_mdns_scope(
    const HomeAuthorization& authorization) {
    if (const HomeMdnsScope* scope = authorization.shared()->mdns_scope_.get()) return std::cref(*scope);
    return std::unexpected(ServiceError{ServiceError::Security{"Home multicast DNS scope is unavailable"}});
}

bool is_home_authorization_cancelled(const HomeAuthorization& authorization) {
    return authorization.shared()->cancel_fired();
}

void cancel_home_authorization(const HomeAuthorization& authorization) {
    HomeAuthorizationState& state = *authorization.shared();
    // Fired before the wait, so that a step entering after the phase moves can already see the
    // cancellation.
    state.fire_cancel();
    state.steps().wait_for_earlier_steps();
}

rt::CancellationToken home_authorization_token(const HomeAuthorization& authorization) {
    return authorization.shared()->cancel_token();
}

// `authorization` is used again after the wait, so the caller keeps it alive until the task
// completes.
rt::Task<std::expected<HomeFlowPermit, ServiceError>> acquire_home_flow_permit(const HomeAuthorization& authorization) {
    if (auto current = check_home_authorization_current(authorization); !current)
        co_return std::unexpected(std::move(current.error()));
    HomeAuthorizationState& state = *authorization.shared();
    auto acquire = [](rt::Semaphore gate) -> rt::Task<std::expected<rt::SemaphorePermit, rt::AcquireError>> {
        co_return co_await gate.acquire(1);
    };
    auto outcome = co_await rt::select(state.cancel_token().cancelled(), acquire(state.flow_gate_));
    // Index 0 is the cancellation. It is also asked when the permit won, as both may be ready
    // together; the permit is then released with `outcome`.
    if (outcome.index() == 0 || state.cancel_fired()) co_return std::unexpected(readmission_required());
    auto permit = std::move(std::get<1>(outcome));
    // The gate is never closed; a closed one would mean the record is gone.
    if (!permit) co_return std::unexpected(authorization_state_unavailable());
    // The wait may have outlasted the deadline or a rebind, so the first check no longer counts.
    if (auto current = check_home_authorization_current(authorization); !current)
        co_return std::unexpected(std::move(current.error()));
    co_return HomeFlowPermit(authorization, std::move(*permit));
}

rt::Task<void> retire_home_authorization(const HomeAuthorization& authorization) {
    // This reference keeps the record alive across the wait, even if the handles go meanwhile.
    std::shared_ptr<HomeAuthorizationState> state = authorization.shared();
    cancel_home_authorization(authorization);
    // Taking the full count succeeds only when no flow permit is out: with three held, 536870908
    // of 536870911 are free and this waits for those three. A caller that holds a permit itself
    // would wait forever.
    auto writer = co_await state->flow_gate_.acquire(kFlowGatePermits);
    // Released at once: retirement only waits for the holders to let go.
}

}  // namespace korvane::mesh_vpn::admission::home_authorization
