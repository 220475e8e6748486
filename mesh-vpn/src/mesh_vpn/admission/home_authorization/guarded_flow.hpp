// Runs one flow coroutine so that every resumption of it first passes a
// guard: the flow is started on an executor of its own that wraps the
// caller's (so it runs on the caller's strand, serialised with the caller),
// and every continuation Asio hands that executor goes through `resume`,
// which checks the cooperative budget, enters the authorization's step
// scope and asks the guard before it lets the continuation run. Once the
// guard refuses, or the owner ends the run, no continuation runs again:
// each is dropped, and dropping the continuation destroys the coroutine
// frames it owns, which is how the flow is dropped.
//
// The owner (the authorized flow runner, the authorized send) waits on
// `wake` for the flow to finish or the guard to end it, ends the run with
// `end`, and waits for `gone` before it returns, so the flow never outlives
// its run.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::admission::home_authorization::detail {

// Resumptions in a row before a guarded flow yields to the other work of
// its strand.
inline constexpr unsigned kCooperativeBudget = 128;

class GuardedCore {
public:
    GuardedCore(asio::any_io_executor inner, StepQuiescence& steps)
        : inner_(asio::prefer(inner, asio::execution::blocking.possibly)),
          inner_never_(asio::require(inner, asio::execution::blocking.never)),
          steps_(&steps) {}
    GuardedCore(const GuardedCore&) = delete;
    GuardedCore& operator=(const GuardedCore&) = delete;
    virtual ~GuardedCore() = default;

    void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    const asio::any_io_executor& inner() const { return inner_; }

    template <class F>
    void submit(F&& f, bool never);

    template <class F>
    void resume(F& f) {
        if (ended_) return;
        if (++streak_ > kCooperativeBudget) {
            streak_ = 0;
            submit(std::move(f), true);
            return;
        }
        StepQuiescence::Scope scope(*steps_);
        if (std::optional<ServiceError> refused = guard()) {
            guard_error_ = std::move(refused);
            ended_ = true;
            wake_.notify_one();
            return;
        }
        f();
    }

    // Why the flow may not take its next step, or none.
    virtual std::optional<ServiceError> guard() = 0;

    // Whether this run already watches everything a run of one more step
    // under `authorization` would (see `run_home_flow_authorized`).
    virtual bool covers(const HomeAuthorization& /*authorization*/) const { return false; }

    // Ends the run: no continuation runs from now on, and the flow's
    // pending wait is cancelled so that its continuation arrives (and is
    // dropped) soon. On the strand.
    void end() {
        if (!ended_) {
            ended_ = true;
            cancel_.emit(asio::cancellation_type::terminal);
        } else if (!gone()) {
            cancel_.emit(asio::cancellation_type::terminal);
        }
    }
    bool ended() const { return ended_; }
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    bool finished() const { return finished_; }
    std::optional<ServiceError>& guard_error() { return guard_error_; }
    platform::runtime::Notify& wake() { return wake_; }
    asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

    void mark_finished() {
        finished_ = true;
        wake_.notify_one();
    }
    void mark_gone() {
        gone_.store(true, std::memory_order_release);
        wake_.notify_one();
    }

private:
    std::atomic<std::size_t> refs_{1};
    asio::any_io_executor inner_;
    asio::any_io_executor inner_never_;
    StepQuiescence* steps_;
    bool ended_ = false;
    bool finished_ = false;
    std::atomic<bool> gone_{false};
    unsigned streak_ = 0;
    std::optional<ServiceError> guard_error_;
    platform::runtime::Notify wake_;
    asio::cancellation_signal cancel_;
};

// A counted reference to a core.
template <class Core>
class CoreRef {
public:
    CoreRef() = default;
    explicit CoreRef(Core* core) noexcept : core_(core) {}  // adopts the first reference
    CoreRef(const CoreRef& other) noexcept : core_(other.core_) {
        if (core_) core_->add_ref();
    }
    CoreRef(CoreRef&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    CoreRef& operator=(CoreRef other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~CoreRef() {
        if (core_) core_->release();
    }
    Core* operator->() const noexcept { return core_; }
    Core& operator*() const noexcept { return *core_; }
    Core* get() const noexcept { return core_; }

private:
    Core* core_ = nullptr;
};

// One continuation on its way to the flow.
template <class F>
class GuardedStep {
public:
    GuardedStep(GuardedCore* core, F f) : core_(core), f_(std::move(f)) { core_->add_ref(); }
    GuardedStep(GuardedStep&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : core_(std::exchange(other.core_, nullptr)), f_(std::move(other.f_)) {}
    GuardedStep& operator=(GuardedStep&&) = delete;
    ~GuardedStep() {
        if (core_) core_->release();
    }
    void operator()() { core_->resume(f_); }

private:
    GuardedCore* core_;
    F f_;
};

template <class F>
void GuardedCore::submit(F&& f, bool never) {
    GuardedStep<std::decay_t<F>> step(this, std::forward<F>(f));
    if (never)
        inner_never_.execute(std::move(step));
    else
        inner_.execute(std::move(step));
}

// The flow's executor. Small enough for Asio's type-erased executor to keep
// it in place, so handing continuations through it allocates nothing of
// its own.
class GuardedExecutor {
public:
    GuardedExecutor(GuardedCore* core, bool never) noexcept : core_(core), never_(never) { core_->add_ref(); }
    GuardedExecutor(const GuardedExecutor& other) noexcept : core_(other.core_), never_(other.never_) {
        core_->add_ref();
    }
    GuardedExecutor& operator=(const GuardedExecutor& other) noexcept {
        GuardedExecutor copy(other);
        std::swap(core_, copy.core_);
        never_ = copy.never_;
        return *this;
    }
    ~GuardedExecutor() { core_->release(); }

    template <class F>
    void execute(F&& f) const {
        core_->submit(std::forward<F>(f), never_);
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(core_->inner(), asio::execution::context);
    }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                      : asio::execution::blocking_t(asio::execution::blocking.possibly);
    }
    GuardedExecutor require(asio::execution::blocking_t::never_t) const noexcept { return {core_, true}; }
    GuardedExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return {core_, false}; }

    GuardedCore* core() const noexcept { return core_; }

    friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
        return a.core_ == b.core_ && a.never_ == b.never_;
    }
    friend bool operator!=(const GuardedExecutor& a, const GuardedExecutor& b) noexcept { return !(a == b); }

private:
    GuardedCore* core_;
    bool never_;
};

// Marks the flow gone when the frame that holds it goes, whether it ran to
// its end, was dropped part way or never started.
class GoneSignal {
public:
    explicit GoneSignal(GuardedCore* core) noexcept : core_(core) { core_->add_ref(); }
    GoneSignal(GoneSignal&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    GoneSignal& operator=(GoneSignal&&) = delete;
    ~GoneSignal() {
        if (!core_) return;
        core_->mark_gone();
        core_->release();
    }

private:
    GuardedCore* core_;
};

// Where the flow's outcome lands.
template <class R>
struct FlowOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};

template <class R>
platform::runtime::Task<void> guarded_body(GuardedCore* core, FlowOutcome<R>* outcome, [[maybe_unused]] GoneSignal gone,
                                           platform::runtime::Task<R> flow) {
    try {
        outcome->value.emplace(co_await std::move(flow));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    core->mark_finished();
}

// Starts `flow` under `core`'s guard; its first resumption passes the guard
// too. `outcome` lives in the core.
template <class R>
void start_guarded(GuardedCore& core, FlowOutcome<R>& outcome, platform::runtime::Task<R> flow) {
    asio::co_spawn(GuardedExecutor(&core, true), guarded_body<R>(&core, &outcome, GoneSignal(&core), std::move(flow)),
                   asio::bind_cancellation_slot(core.cancel_slot(), asio::detached));
}

// Ends the run when the owner's frame goes (its task aborted).
class EndOnExit {
public:
    explicit EndOnExit(GuardedCore& core) : core_(&core) {}
    EndOnExit(const EndOnExit&) = delete;
    EndOnExit& operator=(const EndOnExit&) = delete;
    ~EndOnExit() { core_->end(); }

private:
    GuardedCore* core_;
};

// Ends the run and waits until the flow's frames are gone.
inline platform::runtime::Task<void> end_and_drop(GuardedCore& core) {
    core.end();
    while (!core.gone())
        co_await core.wake().notified();
}

}  // namespace korvane::mesh_vpn::admission::home_authorization::detail
