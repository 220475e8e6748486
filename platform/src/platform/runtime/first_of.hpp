// Waits for the first of several wait sources and says which one it was:
// the wait of a packet or DNS loop on its work, its stop signal, a change
// and a deadline at once, without a coroutine per branch. The sources of
// the runtime's primitives (`CancellationToken::cancelled_source`,
// `Notify::notified_source`, `Notify::Subscription::source`,
// `watch::Receiver::change_source`, `mpsc::Receiver::ready_source`,
// `Clock::alarm_source`) park a node of
// this one wait directly in the primitive's waiter list; the wait's state
// lives in the wake pool (`detail/block_pool.hpp`), since the thread that
// fires a source may be the last to let it go, so a wait allocates nothing
// in the steady state. `descriptor_source` waits on a descriptor's readiness
// with a reactor operation of its own. `task_source` runs any other task as
// a branch (that one does spawn a coroutine); `optional_source` leaves a
// source out; `any_source` puts any of them behind one type.
// `Semaphore::permit_source` and `mpsc::Sender::reserve_source` take what
// they wait for (permits, a slot); one that fired but lost gives it back.
//
// Priority is fixed, as for `select`: the sources are looked at in argument
// order, the first one ready then wins, and when several fired by the time
// the waiting task resumes, the earliest argument wins. A source that fired
// but lost leaves what it was woken for in place (a stored `notify_one`
// wake-up is passed on). A cancellation of the waiting task ends the wait
// with `operation_aborted`, unless a source fired first; as a select's
// losing branch it ends without an exception, its frames destroyed.
#pragma once

#include "platform/runtime/detail/block_pool.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/detail/wake.hpp"
#include "platform/runtime/pooled.hpp"
#include "platform/runtime/task.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane::platform::runtime {

namespace detail {

// Any task as a source: spawned when armed, on the waiting task's strand,
// and ended like a select's losing branch when disarmed before it
// completes. It fires when the task returns (for `Task<bool>` without a
// place for its value: returns true, so an alarm answering its
// cancellation does not count); when it wins, its value goes to `out`.
template <class T>
class TaskSource {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    explicit TaskSource(Task<T> task, std::optional<Value>* out = nullptr) : task_(std::move(task)), out_(out) {}
    TaskSource(TaskSource&& other) noexcept : task_(std::move(other.task_)), out_(other.out_) {}
    TaskSource(const TaskSource&) = delete;
    TaskSource& operator=(const TaskSource&) = delete;

    bool arm(const WaitArm& arm) {
        armed_ = true;
        asio::co_spawn(arm.executor, tracked(std::move(task_), this),
                       asio::bind_cancellation_slot(signal_.slot(), Completion{arm.core, this, arm.index}));
        return false;
    }
    // No signal reaches a task whose coroutine has ended: what its last wait
    // left in the spawn's cancellation slot may be gone.
    void disarm() {
        if (!armed_ || ended_) return;
        EndingLostBranches ending;
        signal_.emit(asio::cancellation_type::terminal);
    }
    bool fired() const { return fired_; }
    void won() {
        if (out_ && value_) *out_ = std::move(*value_);
    }
    void give_back() {}

private:
    // Runs on the waiting task's strand; holds the state, so the signal
    // outlives the spawned task.
    struct Completion {
        std::shared_ptr<FirstOfCore> core;
        TaskSource* source;
        std::size_t index;
        void operator()(const std::exception_ptr& e) requires std::is_void_v<T> { done(!e); }
        template <class U>
        void operator()(const std::exception_ptr& e, U&& value) requires(!std::is_void_v<T>) {
            if (e) return done(false);
            if constexpr (std::is_same_v<T, bool>)
                if (!source->out_ && !value) return done(false);
            source->value_.emplace(std::forward<U>(value));
            done(true);
        }
        void done(bool fired) {
            if (!fired) return;
            source->fired_ = true;
            core->fire(index);
        }
    };

    // Marks the end of the task's coroutine however it ends (returned,
    // failed, or its frames dropped by its executor), on its strand.
    struct Ended {
        TaskSource* source;
        ~Ended() { source->ended_ = true; }
    };
    static Task<T> tracked(Task<T> task, TaskSource* source) {
        const Ended ended{source};
        co_return co_await std::move(task);
    }

    Task<T> task_;
    std::optional<Value>* out_;
    std::optional<Value> value_;
    asio::cancellation_signal signal_;
    bool armed_ = false;
    bool ended_ = false;
    bool fired_ = false;
};

// A source that may be left out: absent, it never fires.
template <class S>
class OptionalSource {
public:
    explicit OptionalSource(std::optional<S> source) : source_(std::move(source)) {}
    OptionalSource(OptionalSource&& other) noexcept : source_(std::move(other.source_)) {}
    OptionalSource(const OptionalSource&) = delete;
    OptionalSource& operator=(const OptionalSource&) = delete;

    bool arm(const WaitArm& arm) { return source_ && source_->arm(arm); }
    void disarm() {
        if (source_) source_->disarm();
    }
    bool fired() { return source_ && source_->fired(); }
    void won() { source_->won(); }
    void give_back() { source_->give_back(); }

private:
    std::optional<S> source_;
};

template <class... S>
class FirstOfState final : public FirstOfCore {
public:
    template <class... A>
    explicit FirstOfState(A&&... sources) : sources(std::forward<A>(sources)...) {}
    std::tuple<S...> sources;
};

// Disarms every armed source when the wait ends, however it ends, and
// settles who won: the earliest source that fired, the others hand back.
template <class State, std::size_t N>
class Settle {
public:
    explicit Settle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Settle(const Settle&) = delete;
    Settle& operator=(const Settle&) = delete;
    ~Settle() {
        if (state_) settle();
    }

    void armed(std::size_t count) { armed_ = count; }

    // The winner's index, or N when none fired or `keep_none` (a
    // cancelled wait: every source that fired hands back).
    std::size_t settle(bool keep_none = true) {
        std::size_t winner = N;
        std::apply(
            [&](auto&... source) {
                std::size_t i = 0;
                auto disarm_one = [&](auto& one) {
                    if (i++ < armed_) one.disarm();
                };
                (disarm_one(source), ...);
                i = 0;
                auto settle_one = [&](auto& one) {
                    const std::size_t at = i++;
                    if (at >= armed_ || !one.fired()) return;
                    if (winner == N && !keep_none) {
                        winner = at;
                        one.won();
                    } else {
                        one.give_back();
                    }
                };
                (settle_one(source), ...);
            },
            state_->sources);
        state_.reset();
        return winner;
    }

private:
    std::shared_ptr<State> state_;
    std::size_t armed_ = 0;
};

// Suspends until the state is decided (a source fired or the task was
// cancelled).
template <class State>
Task<void> until_decided(std::shared_ptr<State> state) {
    auto initiate = [state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        PooledCallback resume([h = std::move(handler), executor]() mutable { post_wake(executor, std::move(h)); });
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
                if (std::shared_ptr<State> alive = weak.lock()) alive->cancel(ending_lost_branches);
            });
        }
        if (!state->park(resume)) resume();
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
}

}  // namespace detail

// Any source behind one type, for an interface whose implementations wait
// on different primitives (a packet source backed by a channel in one and
// by a stack port in another). The source lives in the wake pool, as the
// wait's state it goes with may end on a firing thread, so wrapping it
// allocates nothing in the steady state.
class AnySource {
public:
    template <class S>
    requires(!std::is_same_v<std::remove_cvref_t<S>, AnySource>) explicit AnySource(S source) {
        detail::PoolAllocator<Impl<S>> alloc;
        Impl<S>* impl = alloc.allocate(1);
        ::new (static_cast<void*>(impl)) Impl<S>(std::move(source));
        impl_ = impl;
    }
    AnySource(AnySource&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    AnySource(const AnySource&) = delete;
    AnySource& operator=(const AnySource&) = delete;
    AnySource& operator=(AnySource&&) = delete;
    ~AnySource() {
        if (impl_) impl_->destroy();
    }

    bool arm(const detail::WaitArm& arm) { return impl_->arm(arm); }
    void disarm() { impl_->disarm(); }
    bool fired() { return impl_->fired(); }
    void won() { impl_->won(); }
    void give_back() { impl_->give_back(); }

private:
    struct Base {
        virtual bool arm(const detail::WaitArm& arm) = 0;
        virtual void disarm() = 0;
        virtual bool fired() = 0;
        virtual void won() = 0;
        virtual void give_back() = 0;
        virtual void destroy() = 0;

    protected:
        ~Base() = default;
    };
    template <class S>
    struct Impl final : Base {
        explicit Impl(S s) : source(std::move(s)) {}
        bool arm(const detail::WaitArm& arm) override { return source.arm(arm); }
        void disarm() override { source.disarm(); }
        bool fired() override { return source.fired(); }
        void won() override { source.won(); }
        void give_back() override { source.give_back(); }
        void destroy() override {
            detail::PoolAllocator<Impl> alloc;
            this->~Impl();
            alloc.deallocate(this, 1);
        }
        S source;
    };
    Base* impl_ = nullptr;
};

template <class S>
AnySource any_source(S source) {
    return AnySource(std::move(source));
}

// Any task as a source of `first_of`; when it wins, its value (if `out` is
// given) is left in `out`.
template <class T>
detail::TaskSource<T> task_source(Task<T> task, std::optional<typename detail::TaskSource<T>::Value>* out = nullptr) {
    return detail::TaskSource<T>(std::move(task), out);
}

// A source that takes part only when present.
template <class S>
detail::OptionalSource<S> optional_source(std::optional<S> source) {
    return detail::OptionalSource<S>(std::move(source));
}

namespace detail {

template <class State, std::size_t N>
Task<std::size_t> first_of_wait(std::shared_ptr<State> state) {
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (stop_requested(cancel_state)) throw_cancelled();
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Settle<State, N> settle(state);
    // Armed in argument order until one is ready at once.
    std::size_t armed = 0;
    bool ready = false;
    std::apply(
        [&](auto&... source) {
            auto arm_one = [&](auto& one) {
                if (ready) return;
                const std::size_t index = armed++;
                ready = one.arm(WaitArm{state, index, executor});
            };
            (arm_one(source), ...);
        },
        state->sources);
    settle.armed(armed);
    if (!ready && !state->decided()) co_await until_decided(state);
    const std::size_t winner = settle.settle(state->cancelled());
    if (winner == N) throw_cancelled();
    co_return winner;
}

}  // namespace detail

// The sources go straight into the wait's state (in the wake pool), not
// into the coroutine's frame, so the frame stays small enough for the
// thread's recycled blocks.
template <class... S>
requires(sizeof...(S) >= 1 && sizeof...(S) <= 64) Task<std::size_t> first_of(S&&... sources) {
    using State = detail::FirstOfState<std::remove_cvref_t<S>...>;
    auto state = make_pooled_shared<State>(std::forward<S>(sources)...);
    return detail::first_of_wait<State, sizeof...(S)>(std::move(state));
}

}  // namespace korvane::platform::runtime
