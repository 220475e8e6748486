#include "quic/runtime/runtime_binding.hpp"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace korvane::quic::runtime {

namespace rt = platform::runtime;

namespace {

// A timer on the binding's clock. While a waker is registered and the
// deadline lies ahead, one sleeper task waits on the clock for it. Moving
// the deadline later keeps that sleeper (it sleeps on to the new deadline
// when it wakes); moving it earlier replaces it.
class ClockTimer final : public Timer {
public:
    ClockTimer(rt::Handle runtime, std::shared_ptr<rt::Clock> clock, Instant deadline)
        : runtime_(std::move(runtime)), clock_(std::move(clock)), state_(std::make_shared<State>()) {
        state_->deadline = deadline;
    }

    ~ClockTimer() override {
        std::lock_guard lock(state_->mutex);
        stop_sleeper();
        state_->waker.reset();
    }

    void rearm_timer(Instant deadline) override {
        std::lock_guard lock(state_->mutex);
        state_->deadline = deadline;
        if (state_->sleeper_target && *state_->sleeper_target > deadline) start_sleeper();
    }

    TimerPoll poll_timer(const Waker& waker) override {
        std::lock_guard lock(state_->mutex);
        if (to_quic_instant(clock_->now()) >= state_->deadline) return TimerPoll::Fired;
        state_->waker = waker;
        if (!state_->sleeper_target || *state_->sleeper_target > state_->deadline) start_sleeper();
        return TimerPoll::Pending;
    }

private:
    struct State {
        std::mutex mutex;
        Instant deadline;
        std::optional<Waker> waker;
        // Each sleeper knows its generation; a replaced one ends quietly.
        std::uint64_t generation = 0;
        // What the live sleeper waits for; none when no sleeper runs.
        std::optional<Instant> sleeper_target;
        rt::AbortHandle sleeper;
    };

    // Both with the state's mutex held.
    void stop_sleeper() {
        ++state_->generation;
        state_->sleeper_target.reset();
        state_->sleeper.abort();
        state_->sleeper = rt::AbortHandle();
    }

    void start_sleeper() {
        stop_sleeper();
        state_->sleeper_target = state_->deadline;
        state_->sleeper = runtime_.spawn(sleep_until_due(state_, clock_, state_->generation)).abort_handle();
    }

    static rt::Task<void> sleep_until_due(std::shared_ptr<State> state, std::shared_ptr<rt::Clock> clock,
                                          std::uint64_t generation) {
        for (;;) {
            Instant target;
            {
                std::lock_guard lock(state->mutex);
                if (state->generation != generation || !state->sleeper_target) co_return;
                target = *state->sleeper_target;
            }
            // A replaced sleeper is aborted: that answers the alarm, where a
            // sleep would end with an exception thrown and caught.
            if (!co_await clock->alarm_until(to_clock_instant(target))) co_return;
            std::optional<Waker> waker;
            {
                std::lock_guard lock(state->mutex);
                if (state->generation != generation) co_return;
                if (to_quic_instant(clock->now()) < state->deadline) {
                    state->sleeper_target = state->deadline;
                    continue;
                }
                state->sleeper_target.reset();
                waker = std::move(state->waker);
                state->waker.reset();
            }
            if (waker) waker->wake();
            co_return;
        }
    }

    rt::Handle runtime_;
    std::shared_ptr<rt::Clock> clock_;
    std::shared_ptr<State> state_;
};

}  // namespace

Instant to_quic_instant(rt::Instant instant) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    return Instant::from_origin(Duration::from_nanos(since < 0 ? 0 : static_cast<std::uint64_t>(since)));
}

rt::Instant to_clock_instant(Instant instant) {
    const std::uint64_t nanos = instant.since_origin().as_nanos_saturating();
    constexpr auto kLatest = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
    if (nanos >= kLatest) return rt::Instant::max();
    return rt::Instant(std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(nanos)));
}

std::shared_ptr<RuntimeBinding> RuntimeBinding::current_runtime_binding(std::shared_ptr<rt::Clock> clock) {
    auto handle = rt::Handle::try_current();
    if (!handle) return nullptr;
    return std::make_shared<RuntimeBinding>(std::move(*handle), std::move(clock));
}

Instant RuntimeBinding::clock_now() const {
    return to_quic_instant(clock_->now());
}

std::unique_ptr<Timer> RuntimeBinding::create_timer(Instant deadline) const {
    return std::make_unique<ClockTimer>(runtime_, clock_, deadline);
}

void RuntimeBinding::spawn_task(rt::Task<void> task) const {
    (void)runtime_.spawn(std::move(task));
}

IoResult<std::shared_ptr<UdpSocket>> RuntimeBinding::wrap_udp_socket(int socket_fd,
                                                                     std::shared_ptr<udp::SocketOps> ops) const {
    auto state = udp::UdpSocketState::prepare(std::move(ops), socket_fd);
    if (!state) {
        ::close(socket_fd);
        return std::unexpected(state.error());
    }
    return UdpSocket::adopt(runtime_.executor(), socket_fd, std::move(*state));
}

}  // namespace korvane::quic::runtime
