// The bounded run of one Home payload send: `run_authorized_send` lets the
// send operation make progress only while the Home authorization is
// current, and at most until its send deadline, fixed when the attempt
// starts: the earliest of the authorization's deadline, the endpoint's
// session expiry and now + 30 s (a renewal during the send does not move
// it). Every resumption of the send first passes, in this order: the
// authorization's cancellation, the send deadline, and
// `check_home_authorization_current`; after the send completed the check
// runs once more, and a failure there drops the send's result. Cancellation
// and the deadline give `HomeReadmissionRequired`; a failed check gives
// the check's error. A send that never started (the authorization was not
// current at the start) is dropped unstarted.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <optional>
#include <utility>

#include "mesh_vpn/admission/home_authorization/guarded_flow.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::admission::home_authorization {

// The longest a single send attempt may take.
inline constexpr std::chrono::seconds kAuthorizedSendLimit{30};

namespace detail {

template <class R>
class SendRunCore final : public GuardedCore {
public:
    SendRunCore(asio::any_io_executor inner, const HomeAuthorization& authorization, Instant send_deadline)
        : GuardedCore(std::move(inner), authorization.shared()->steps()),
          authorization_(authorization),
          send_deadline_(send_deadline) {}

    // Cancellation, the timer, then the authorization check.
    std::optional<ServiceError> guard() override {
        HomeAuthorizationState& state = *authorization_.shared();
        if (state.cancel_fired()) return readmission_required();
        if (!state.before(send_deadline_)) return readmission_required();
        if (auto current = check_home_authorization_current(authorization_); !current)
            return std::move(current.error());
        return std::nullopt;
    }

    Instant send_deadline() const { return send_deadline_; }

    HomeAuthorization authorization_;
    Instant send_deadline_;
    FlowOutcome<R> outcome;
};

}  // namespace detail

template <class R>
platform::runtime::Task<std::expected<R, ServiceError>> run_authorized_send(const HomeAuthorization& authorization,
                                                                            platform::runtime::Task<R> send) {
    namespace rt = platform::runtime;
    if (auto current = check_home_authorization_current(authorization); !current)
        co_return std::unexpected(std::move(current.error()));
    HomeAuthorizationState& state = *authorization.shared();
    const Instant now = state.clock().now();
    Instant send_deadline = state.deadline();
    if (const HomeEndpointBinding* endpoint = authorization.endpoint().get())
        send_deadline = earlier(send_deadline, endpoint->binding.session_expiry);
    send_deadline = earlier(send_deadline, now + kAuthorizedSendLimit);

    detail::CoreRef<detail::SendRunCore<R>> core(
        new detail::SendRunCore<R>(co_await asio::this_coro::executor, authorization, send_deadline));
    detail::EndOnExit end_on_exit(*core);
    detail::start_guarded<R>(*core, core->outcome, std::move(send));

    for (;;) {
        co_await rt::select(state.cancel_token().cancelled(), state.clock().alarm_until(send_deadline),
                            core->wake().notified());
        std::optional<ServiceError> ending;
        if (state.cancel_fired())
            ending = readmission_required();
        else if (core->guard_error())
            ending = std::move(core->guard_error());
        else if (core->finished()) {
            co_await detail::end_and_drop(*core);
            if (core->outcome.error) std::rethrow_exception(core->outcome.error);
            if (auto current = check_home_authorization_current(authorization); !current)
                co_return std::unexpected(std::move(current.error()));
            co_return std::move(*core->outcome.value);
        } else if (state.clock().now() >= send_deadline)
            ending = readmission_required();
        if (ending) {
            co_await detail::end_and_drop(*core);
            co_return std::unexpected(std::move(*ending));
        }
    }
}

}  // namespace korvane::mesh_vpn::admission::home_authorization
