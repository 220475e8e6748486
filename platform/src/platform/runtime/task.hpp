// Tasks of the async runtime: the coroutine type every subsystem writes its
// long-lived work in, the join handle that awaits or aborts one task, and the
// error a join reports when the task did not return.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/once_cell.hpp"
#include "platform/runtime/detail/wake.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane::platform::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

// Why a task produced no value.
class JoinError {
public:
    enum class Kind { cancelled, panicked };

    static JoinError cancelled() { return JoinError(Kind::cancelled, {}); }
    static JoinError panicked(std::string what) { return JoinError(Kind::panicked, std::move(what)); }

    Kind kind() const { return kind_; }
    bool is_cancelled() const { return kind_ == Kind::cancelled; }
    bool is_panic() const { return kind_ == Kind::panicked; }
    // "task was cancelled" or "task panicked: " + the escaped exception's text.
    std::string message() const;

    friend bool operator==(const JoinError&, const JoinError&) = default;
    friend std::ostream& operator<<(std::ostream& out, const JoinError& e) { return out << e.message(); }

private:
    JoinError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
    Kind kind_;
    std::string what_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

// The part of a running task that others may touch: its abort switch.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
public:
    explicit TaskControl(Strand strand) : strand_(std::move(strand)) {}

    // Asks the task to stop at its next suspension point (or before it first
    // runs). Safe from any thread; the cancellation itself is delivered on the
    // task's strand.
    void abort();
    bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    // The strand belongs to the scheduler and must not outlive it, while
    // handles to a task may: it is let go as soon as the task has ended,
    // handed to the caller, which gives it to the next task or drops it.
    std::optional<Strand> mark_finished();

    asio::cancellation_slot slot() { return signal_.slot(); }
    Strand strand() const;

private:
    mutable std::mutex mutex_;
    std::optional<Strand> strand_;
    asio::cancellation_signal signal_;
    std::atomic<bool> abort_requested_{false};
    std::atomic<bool> finished_{false};
};

// Every live task of one runtime, so shutdown can stop them all, and the
// strands of tasks that ended, for the tasks that start next. A task's
// entry is a slot of a table that only grows to the most tasks live at once,
// and a strand is Asio's own block and its shared count (two allocations);
// spawning takes both from here, so a runtime in steady use spawns without
// allocating for either. A strand only keeps the handlers posted to it from
// running at once: one that served an ended task serves the next as a fresh
// one would, and a handler of the ended task still queued on it (a
// cancellation that came too late) runs in its turn as it would have.
class TaskRegistry {
public:
    // Finished tasks' strands kept for reuse at most.
    static constexpr std::size_t kIdleStrands = 256;

    std::uint64_t add(std::shared_ptr<TaskControl> task);
    void remove(std::uint64_t id);
    void abort_all();
    std::size_t size() const;
    // Waits until no task is live or `timeout` passed; true when none is live.
    bool wait_empty(std::chrono::milliseconds timeout);

    // A strand for a new task: one an ended task gave back, else a new one.
    Strand take_strand(const asio::io_context::executor_type& executor);
    // Keeps an ended task's strand for a later task while fewer than
    // `kIdleStrands` are kept and the strands are not closed.
    void give_back_strand(Strand strand);
    // Lets every kept strand go and keeps none from now on: the strands
    // belong to the scheduler and go before it.
    void close_strands();

private:
    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    // Live tasks by slot; a free slot is empty. A task's id is its slot's
    // index with the slot's use count above it.
    struct Slot {
        std::shared_ptr<TaskControl> task;
        std::uint32_t generation = 0;
    };
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::size_t live_ = 0;
    std::vector<Strand> idle_strands_;
    bool strands_closed_ = false;
};

JoinError error_from_exception(const std::exception_ptr& e, bool abort_requested);

// Runs a spawned task unless it was aborted before it first ran. The task
// always starts from the scheduler's queue, never inside the spawning call.
template <class T>
asio::awaitable<T> run_unless_aborted(std::shared_ptr<TaskControl> control, asio::awaitable<T> task) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (control->abort_requested()) throw_cancelled();
    co_return co_await std::move(task);
}

// The completion handler of a spawned coroutine. It hands the outcome to
// `sink` exactly once; if the runtime discards the coroutine without running
// it to its end, the outcome is a cancellation.
template <class T, class Sink>
class Completion {
public:
    Completion(std::shared_ptr<TaskControl> control, std::shared_ptr<TaskRegistry> registry, std::uint64_t id,
               Sink sink)
        : control_(std::move(control)), registry_(std::move(registry)), id_(id), sink_(std::move(sink)) {}
    Completion(Completion&& other) noexcept
        : control_(std::move(other.control_)),
          registry_(std::move(other.registry_)),
          id_(other.id_),
          sink_(std::move(other.sink_)),
          armed_(std::exchange(other.armed_, false)) {}
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (armed_) finish(std::unexpected(JoinError::cancelled()));
    }

    void operator()(const std::exception_ptr& e) requires std::is_void_v<T> {
        if (e)
            finish(std::unexpected(error_from_exception(e, control_->abort_requested())));
        else
            finish(JoinResult<void>{});
    }

    template <class U>
    void operator()(const std::exception_ptr& e, U&& value) requires(!std::is_void_v<T>) {
        if (e)
            finish(std::unexpected(error_from_exception(e, control_->abort_requested())));
        else
            finish(JoinResult<T>(std::forward<U>(value)));
    }

private:
    void finish(JoinResult<T> result) {
        if (!armed_) return;
        armed_ = false;
        std::optional<Strand> strand = control_->mark_finished();
        sink_(std::move(result));
        registry_->remove(id_);
        if (strand) registry_->give_back_strand(std::move(*strand));
    }

    std::shared_ptr<TaskControl> control_;
    std::shared_ptr<TaskRegistry> registry_;
    std::uint64_t id_;
    Sink sink_;
    bool armed_ = true;
};

}  // namespace detail

// Lets its holder abort a task without owning its result.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
    void abort() const {
        if (control_) control_->abort();
    }
    bool is_finished() const { return !control_ || control_->finished(); }

private:
    std::shared_ptr<detail::TaskControl> control_;
};

// Owns the result of one spawned task. Dropping it detaches the task.
template <class T>
class JoinHandle {
public:
    JoinHandle(std::shared_ptr<detail::TaskControl> control, std::shared_ptr<detail::OnceCell<JoinResult<T>>> result)
        : control_(std::move(control)), result_(std::move(result)) {}

    void abort() const { control_->abort(); }
    AbortHandle abort_handle() const { return AbortHandle(control_); }
    bool is_finished() const { return result_->ready(); }

    // Waits for the task's outcome. Cancelling the wait leaves the task running
    // and the outcome in place for a later join.
    Task<JoinResult<T>> join() {
        std::optional<JoinResult<T>> out = co_await result_->take();
        if (!out) co_return std::unexpected(JoinError::cancelled());
        co_return std::move(*out);
    }

    // The outcome if the task has ended; nullopt while it runs.
    std::optional<JoinResult<T>> try_join() {
        std::optional<JoinResult<T>> out;
        result_->try_take(out);
        return out;
    }

private:
    std::shared_ptr<detail::TaskControl> control_;
    std::shared_ptr<detail::OnceCell<JoinResult<T>>> result_;
};

}  // namespace korvane::platform::runtime
