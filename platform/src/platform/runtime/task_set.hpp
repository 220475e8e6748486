// A set of tasks supervised together: results are collected in the order
// the tasks end, and the whole set is aborted at once (also when the set is
// dropped), so a group of workers never outlives its owner.
#pragma once

#include "platform/runtime/detail/block_pool.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/ring_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/runtime.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace korvane::platform::runtime {

template <class T>
class TaskSet {
    struct State;
    // An outcome waits to be collected.
    struct OutcomeWaits {
        State* state;
        std::optional<detail::Wake> operator()() const {
            if (!state->done.empty()) return detail::Wake{};
            return std::nullopt;
        }
    };

public:
    explicit TaskSet(Handle handle = Handle::current())
        : handle_(std::move(handle)), state_(std::make_shared<State>()) {}
    TaskSet(TaskSet&&) noexcept = default;
    TaskSet& operator=(TaskSet&&) = delete;
    TaskSet(const TaskSet&) = delete;
    ~TaskSet() {
        if (state_) abort_all();
    }

    AbortHandle spawn(Task<T> task) {
        std::uint64_t id;
        {
            std::lock_guard lock(state_->mutex);
            id = state_->next_id++;
            state_->live.emplace(id, AbortHandle{});
        }
        std::weak_ptr<State> weak = state_;
        auto control = handle_.launch<T>(std::move(task), [weak, id](JoinResult<T> result) {
            if (auto state = weak.lock()) state->finish(id, std::move(result));
        });
        AbortHandle abort(control);
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->live.find(id); it != state_->live.end()) it->second = abort;
        return abort;
    }

    // The outcome of the next task to end; nullopt when the set is empty.
    // A cancelled wait takes no outcome.
    Task<std::optional<JoinResult<T>>> join_next() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->done.empty()) {
                    JoinResult<T> out = std::move(state->done.front());
                    state->done.pop_front();
                    co_return out;
                }
                if (state->live.empty()) co_return std::nullopt;
            }
            auto parked =
                detail::park<detail::Wake>(detail::ParkSite<detail::Wake>{state, &state->mutex, &state->waiters},
                                           [&state]() -> std::optional<detail::Wake> {
                                               if (!state->done.empty() || state->live.empty()) return detail::Wake{};
                                               return std::nullopt;
                                           });
            co_await std::move(parked);
            auto cancel_state = co_await asio::this_coro::cancellation_state;
            if (detail::stop_requested(cancel_state)) detail::throw_cancelled();
        }
    }

    // As a source of `first_of`: fires once a task's outcome waits; for a
    // set that holds no task it never fires (unlike `join_next`, which then
    // answers at once). It takes nothing: the caller collects the outcome
    // with `try_join_next`, so none goes with a source that lost.
    using ReadySource = detail::QueueSource<detail::Wake, OutcomeWaits, detail::NothingToGiveBack>;
    ReadySource ready_source() const {
        return ReadySource(detail::ParkSite<detail::Wake>{state_, &state_->mutex, &state_->waiters},
                           OutcomeWaits{state_.get()}, {});
    }

    std::optional<JoinResult<T>> try_join_next() {
        std::lock_guard lock(state_->mutex);
        if (state_->done.empty()) return std::nullopt;
        JoinResult<T> out = std::move(state_->done.front());
        state_->done.pop_front();
        return out;
    }

    // Asks every task to stop; their outcomes (cancellations) still arrive
    // through `join_next`.
    void abort_all() {
        std::vector<AbortHandle> live;
        {
            std::lock_guard lock(state_->mutex);
            for (auto& [id, handle] : state_->live)
                live.push_back(handle);
        }
        for (auto& h : live)
            h.abort();
    }

    // Aborts every task and waits until all have ended.
    Task<void> shutdown() {
        abort_all();
        for (;;) {
            auto next = co_await join_next();
            if (!next) break;
        }
    }

    // Tasks spawned and not yet collected through `join_next`.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->live.size() + state_->done.size();
    }
    bool empty() const { return size() == 0; }

private:
    struct State {
        std::mutex mutex;
        std::uint64_t next_id = 1;
        // A set in steady use gains and loses an entry and an outcome per
        // task: the entries' nodes come from the runtime's block pool (a task
        // may end on another thread than the one that spawned it) and the
        // outcomes wait in a ring that keeps its slots, so neither costs a
        // heap allocation per task.
        std::map<std::uint64_t, AbortHandle, std::less<>,
                 detail::PoolAllocator<std::pair<const std::uint64_t, AbortHandle>>>
            live;
        detail::RingQueue<JoinResult<T>> done;
        detail::WaitQueue<detail::Wake> waiters;

        void finish(std::uint64_t id, JoinResult<T> result) {
            std::lock_guard lock(mutex);
            live.erase(id);
            done.push_back(std::move(result));
            waiters.wake_all(detail::Wake{});
        }
    };

    Handle handle_;
    std::shared_ptr<State> state_;
};

}  // namespace korvane::platform::runtime
