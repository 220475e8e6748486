// The authorized flow runner: `run_home_flow_authorized` runs one flow of a
// Home session (a DNS step, a forwarder copy, a packet write, ...) under its
// Home authorization and returns the flow's own result, or ends it with
// `HomeReadmissionRequired` ("Home authorization needs to be renewed") the
// moment the authorization is cancelled, found inactive, lapses, is rebound
// away from the handle's endpoint, or the endpoint's peer session ends.
//
// The flow is moved in once and never restarted. Every resumption of it
// first passes the guard, in this order: the cooperative budget (a yield
// after 128 resumptions in a row), cancellation, the endpoint's session end,
// a change (activation or rebinding: the state is checked again), the
// effective deadline (the authorization's deadline, capped by the
// endpoint's session expiry; when it has passed the deadline is read again,
// and only a strictly later one lets the flow go on, which is how a silent
// renewal extends a running flow). Between resumptions the caller's task
// waits for the first of the same sources, examined in the same order, or
// the flow's end; a flow that finishes in the same wake-up in which the
// authorization was cancelled gives `HomeReadmissionRequired`.
//
// The runner runs inside the caller's task and on its strand; it returns
// only after the flow's frames are gone. Called from inside a flow that
// already runs under the same authorization and endpoint, it takes the
// same first look and then runs the step in place: the enclosing run
// guards the step's resumptions and watches its sources, so a loop run
// whole under the authorization pays for the watch once, not per step.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <optional>
#include <typeinfo>
#include <utility>

#include "corvat/network/peer_sessions/establishment.hpp"
#include "mesh_vpn/admission/home_authorization/guarded_flow.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::admission::home_authorization {

namespace detail {

// The authorization checks of one run, shared by its guard and its waits.
class FlowGuard {
public:
    explicit FlowGuard(const HomeAuthorization& authorization)
        : state_(authorization.shared().get()), endpoint_(authorization.endpoint().get()) {}

    // A new pass: the epoch first, then the state (a change after the
    // epoch read is seen at the next look).
    std::optional<ServiceError> pass() {
        epoch_ = state_->change_epoch();
        const HomeAuthorizationState::Fields fields = state_->read();
        if (!fields.active) return readmission_required();
        if (endpoint_ && !bindings_match(endpoint_->binding, fields.session)) return readmission_required();
        effective_ = effective(fields.deadline);
        return std::nullopt;
    }

    // Every source but the flow's own end, in their fixed order.
    std::optional<ServiceError> check(bool session_signalled) {
        if (state_->cancel_fired()) return readmission_required();
        if (endpoint_ && (session_signalled || !endpoint_->live.live.borrow())) return readmission_required();
        if (state_->change_epoch() != epoch_)
            if (std::optional<ServiceError> e = pass()) return e;
        if (!state_->before(effective_)) {
            const Instant later = effective(state_->deadline());
            if (!(effective_ < later)) return readmission_required();
            effective_ = later;
        }
        return std::nullopt;
    }

    std::optional<ServiceError> ended_since_finish(bool session_signalled) const {
        if (state_->cancel_fired()) return readmission_required();
        if (endpoint_ && (session_signalled || !endpoint_->live.live.borrow())) return readmission_required();
        return std::nullopt;
    }

    Instant effective_deadline() const { return effective_; }
    HomeAuthorizationState& state() const { return *state_; }
    const HomeEndpointBinding* endpoint() const { return endpoint_; }

private:
    Instant effective(Instant deadline) const {
        return endpoint_ ? earlier(deadline, endpoint_->binding.session_expiry) : deadline;
    }

    HomeAuthorizationState* state_;
    const HomeEndpointBinding* endpoint_;
    std::uint64_t epoch_ = 0;
    Instant effective_{};
};

template <class R>
class FlowRunCore final : public GuardedCore {
public:
    FlowRunCore(asio::any_io_executor inner, const HomeAuthorization& authorization)
        : GuardedCore(std::move(inner), authorization.shared()->steps()),
          authorization_(authorization),
          checks(authorization_) {}

    std::optional<ServiceError> guard() override { return checks.check(false); }

    // The same record through the same endpoint: the same sources, the
    // same checks.
    bool covers(const HomeAuthorization& authorization) const override {
        return authorization.shared() == authorization_.shared() &&
               authorization.endpoint() == authorization_.endpoint();
    }

    HomeAuthorization authorization_;  // keeps the record alive for the guard
    FlowGuard checks;
    FlowOutcome<R> outcome;
};

}  // namespace detail

// A step that can finish without waiting has no resumption to guard, so it
// need not pay for a run: `home_flow_first_look` is the run's look before
// the flow starts (none when the step may go), `home_flow_ended` its look
// after a flow finished (none when the step's result stands). A step that
// would wait goes through `run_home_flow_authorized` instead.
inline std::optional<ServiceError> home_flow_first_look(const HomeAuthorization& authorization) {
    detail::FlowGuard checks(authorization);
    if (std::optional<ServiceError> refused = checks.pass()) return refused;
    return checks.check(false);
}
inline std::optional<ServiceError> home_flow_ended(const HomeAuthorization& authorization) {
    return detail::FlowGuard(authorization).ended_since_finish(false);
}

// Where g++ 12 inlines this coroutine's frame handling into a caller, it
// takes Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
platform::runtime::Task<std::expected<T, ServiceError>> run_home_flow_authorized(
    const HomeAuthorization& authorization, platform::runtime::Task<std::expected<T, ServiceError>> flow) {
    namespace rt = platform::runtime;
    using R = std::expected<T, ServiceError>;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // (The executor's target is read only once its type is known to match.)
    if (executor.target_type() == typeid(detail::GuardedExecutor) &&
        executor.target<detail::GuardedExecutor>()->core()->covers(authorization)) {
        // A step of a flow that already runs under this authorization: that
        // run guards every resumption of the step and watches every source
        // for it, so after the same first look the step runs in place,
        // without a watch of its own.
        detail::FlowGuard checks(authorization);
        if (std::optional<ServiceError> refused = checks.pass()) co_return std::unexpected(std::move(*refused));
        if (std::optional<ServiceError> refused = checks.check(false)) co_return std::unexpected(std::move(*refused));
        co_return co_await std::move(flow);
    }
    detail::CoreRef<detail::FlowRunCore<R>> core(new detail::FlowRunCore<R>(executor, authorization));
    detail::EndOnExit end_on_exit(*core);
    HomeAuthorizationState& state = *authorization.shared();

    rt::Notify::Subscription change = state.changed().subscribe();
    if (std::optional<ServiceError> refused = core->checks.pass()) co_return std::unexpected(std::move(*refused));
    if (std::optional<ServiceError> refused = core->checks.check(false)) co_return std::unexpected(std::move(*refused));
    detail::start_guarded<R>(*core, core->outcome, std::move(flow));

    // Every wait below parks directly on its sources: no coroutine per
    // source, nothing allocated per wait. The session's end is its live
    // flag reading false, a new version of it, or its replay window's
    // release.
    const HomeEndpointBinding* endpoint = core->checks.endpoint();
    const std::optional<rt::CancellationToken> released =
        endpoint ? corvat::network::peer_sessions::peer_session_release_token(endpoint->live) : std::nullopt;
    for (;;) {
        bool session_signalled = false;
        // Each wait is made in a statement of its own, so its sources go
        // into the wait's state and not into this frame.
        if (endpoint && !endpoint->live.live.borrow()) {
            // Ended already: only a cancellation ranks before it.
            session_signalled = !state.cancel_token().is_cancelled();
        } else if (endpoint && released) {
            auto waiting = rt::first_of(state.cancel_token().cancelled_source(), endpoint->live.live.change_source(),
                                        released->cancelled_source(), change.source(), core->wake().notified_source(),
                                        state.clock().alarm_source(core->checks.effective_deadline()));
            const std::size_t woke = co_await std::move(waiting);
            session_signalled = woke == 1 || woke == 2;
        } else if (endpoint) {
            auto waiting = rt::first_of(state.cancel_token().cancelled_source(), endpoint->live.live.change_source(),
                                        change.source(), core->wake().notified_source(),
                                        state.clock().alarm_source(core->checks.effective_deadline()));
            const std::size_t woke = co_await std::move(waiting);
            session_signalled = woke == 1;
        } else {
            // Without an endpoint there is no session end to wait for: the
            // same sources in the same order, without one that never fires.
            auto waiting =
                rt::first_of(state.cancel_token().cancelled_source(), change.source(), core->wake().notified_source(),
                             state.clock().alarm_source(core->checks.effective_deadline()));
            (void)co_await std::move(waiting);
        }
        // The next pass's registration comes before its look at the state.
        change = state.changed().subscribe();
        std::optional<ServiceError> ending = std::move(core->guard_error());
        if (!ending && core->finished()) {
            // The flow's last step passed the guard; only a cancellation or a
            // session end seen in this same wake-up takes its result away.
            ending = core->checks.ended_since_finish(session_signalled);
            if (!ending) {
                co_await detail::end_and_drop(*core);
                if (core->outcome.error) std::rethrow_exception(core->outcome.error);
                co_return std::move(*core->outcome.value);
            }
        }
        if (!ending) ending = core->checks.check(session_signalled);
        if (ending) {
            co_await detail::end_and_drop(*core);
            co_return std::unexpected(std::move(*ending));
        }
    }
}
#pragma GCC diagnostic pop

}  // namespace korvane::mesh_vpn::admission::home_authorization
