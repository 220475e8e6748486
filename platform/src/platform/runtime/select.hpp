// Waits on two or more awaitables at once and continues with the first that
// completes; the others are cancelled. Priority is fixed: when several are
// ready together, the earliest argument wins. A branch that yields `void`
// appears as `std::monostate` in the result.
//
// A losing branch that waits in one of the runtime's own primitives (or a
// sleep of its clocks) when the select is decided ends without an exception:
// its frames are destroyed on its executor, so their destructors run and
// their catch blocks do not, as for a branch its executor drops. A loser
// waiting on anything else (a socket, a foreign timer) is cancelled and ends
// as that wait answers the cancellation. A cancellation of the caller always
// reaches every branch as `operation_aborted`.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/recycled_callback.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/task.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

namespace korvane::platform::runtime {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// What the branches of one select share. Branches run as coroutines of their
// own on the caller's strand, so nothing here needs a lock. It lives in the
// thread's recycled blocks, as do the branches' frames, so a select in a
// packet loop does not go to the heap.
//
// The branch that ends first (with a value or a failure) tells every other
// branch to stop at once, from inside its own coroutine, before any other
// branch runs again. A branch whose wait was woken in the same turn then
// finds itself cancelled when it resumes and leaves what it was woken for
// (an item, a permit) in place; told later, it could take the item first and
// the select would have to drop it.
template <class Variant, std::size_t N>
struct SelectState {
    std::array<asio::cancellation_signal, N> signals;
    // Set when a branch's coroutine has ended; no signal reaches it then.
    std::array<bool, N> finished{};
    std::optional<Variant> value;
    // Set once a branch failed: a branch that still returns after that (a
    // wait that answers its cancellation with a value, such as the alarm of
    // a deadline) no longer decides, so the failure is what the select ends
    // with.
    bool failed = false;
    // How each branch ended when it did not decide.
    std::array<std::exception_ptr, N> errors;
    // Set once a branch counted as ended (see `BranchTicket`).
    std::array<bool, N> counted{};
    std::size_t running = N;
    // Resumes the caller once no branch runs.
    RecycledCallback resume;

    void stop(std::size_t i, asio::cancellation_type type) {
        if (!finished[i]) signals[i].emit(type);
    }
    // A loser parked in a wait of the runtime (a channel, a notify, a
    // semaphore, a watch, a sleep) is ended by destroying its frames rather
    // than by throwing `operation_aborted` through them.
    void stop_others(std::size_t keep) {
        EndingLostBranches ending;
        for (std::size_t i = 0; i < N; ++i)
            if (i != keep) stop(i, asio::cancellation_type::terminal);
    }
    void stop_all(asio::cancellation_type type) {
        for (std::size_t i = 0; i < N; ++i)
            stop(i, type);
    }

    // Branch `i` ended: its co_spawn completed, or its frame was destroyed
    // without completing (an executor that drops a resumption destroys the
    // coroutine instead of running it). Counted once, whichever comes first.
    void ended(std::size_t i, std::exception_ptr e) {
        if (!errors[i]) errors[i] = std::move(e);
        if (counted[i]) return;
        counted[i] = true;
        if (--running == 0 && resume) resume();
    }

    // With no value: a branch's own failure in preference to the
    // cancellations the select caused.
    std::exception_ptr outcome() const {
        std::exception_ptr chosen;
        for (const std::exception_ptr& e : errors) {
            if (!e) continue;
            if (!chosen) chosen = e;
            try {
                std::rethrow_exception(e);
            } catch (const std::system_error& err) {
                if (err.code() != asio::error::operation_aborted) return e;
            } catch (...) {
                return e;
            }
        }
        if (!chosen) chosen = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
        return chosen;
    }
};

template <class State>
std::shared_ptr<State> make_select_state() {
    return std::allocate_shared<State>(asio::recycling_allocator<State>());
}

template <class State>
struct BranchEnd {
    State* state;
    std::size_t index;
    ~BranchEnd() { state->finished[index] = true; }
};

// Held by a branch's frame from its creation: when the frame goes without
// its co_spawn completing (dropped by its executor, started or not), the
// branch still counts as ended, so the select's caller is resumed (or, when
// the caller's own resumption is dropped too, destroyed) rather than kept
// waiting by a reference cycle through its continuation.
template <class State>
class BranchTicket {
public:
    BranchTicket(State* state, std::size_t index) : state_(state), index_(index) {}
    BranchTicket(BranchTicket&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)), index_(other.index_), started_(other.started_) {}
    BranchTicket& operator=(BranchTicket&&) = delete;
    ~BranchTicket() {
        if (!state_) return;
        state_->finished[index_] = true;
        state_->ended(index_,
                      started_ ? nullptr : std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
    }
    void started() { started_ = true; }

private:
    State* state_;
    std::size_t index_;
    bool started_ = false;
};

// One branch. A branch that finds the select already decided does not start,
// so it cannot take an item it would then have to drop; it ends quietly, as
// a select decided by an earlier branch that completed at once is the
// common case and must not cost a thrown exception.
template <std::size_t I, class Variant, std::size_t N, class T>
Task<void> branch(std::shared_ptr<SelectState<Variant, N>> state, BranchTicket<SelectState<Variant, N>> ticket,
                  Task<T> task) {
    ticket.started();
    BranchEnd<SelectState<Variant, N>> end{state.get(), I};
    if (state->value) co_return;
    std::optional<SelectValue<T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace();
        } else {
            result.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->failed = true;
        // Kept here: the frame may be gone before its co_spawn completes.
        state->errors[I] = std::current_exception();
        state->stop_others(I);
        throw;
    }
    // A task that ignored its cancellation and still returned: too late.
    if (state->value || state->failed) co_return;
    state->value.emplace(std::in_place_index<I>, std::move(*result));
    state->stop_others(I);
}

// Waits until every branch has ended; a cancellation of the caller reaches
// every branch still running.
template <class State>
Task<void> all_branches_ended(std::shared_ptr<State> state) {
    auto initiate = [state](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto finish = [handler = std::move(handler), executor, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            asio::post(executor, std::move(handler));
        };
        if (state->running == 0) {
            finish();
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type type) {
                if (auto alive = weak.lock()) alive->stop_all(type);
            });
        }
        state->resume = RecycledCallback(std::move(finish));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
}

template <class... T, std::size_t... I>
Task<std::variant<SelectValue<T>...>> select_impl(std::index_sequence<I...>, Task<T>... tasks) {
    using Variant = std::variant<SelectValue<T>...>;
    constexpr std::size_t N = sizeof...(T);
    using State = SelectState<Variant, N>;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (stop_requested(cancel_state)) throw_cancelled();
    auto executor = co_await asio::this_coro::executor;
    auto state = make_select_state<State>();
    // Each branch starts at once, in argument order, until one decides.
    (asio::co_spawn(executor, branch<I, Variant, N, T>(state, BranchTicket<State>(state.get(), I), std::move(tasks)),
                    asio::bind_cancellation_slot(state->signals[I].slot(),
                                                 [state](std::exception_ptr e) { state->ended(I, std::move(e)); })),
     ...);
    co_await all_branches_ended(state);
    if (state->value) co_return std::move(*state->value);
    std::rethrow_exception(state->outcome());
}

}  // namespace detail

template <class... T>
requires(sizeof...(T) >= 2) Task<std::variant<SelectValue<T>...>> select(Task<T>... tasks) {
    return detail::select_impl<T...>(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

}  // namespace korvane::platform::runtime
