// The async runtime every subsystem runs its tasks on: a multi-threaded or a
// single-threaded scheduler over Asio, plus a pool for blocking work. Tasks
// are C++20 coroutines (`Task<T>`); each runs on its own strand, so one task
// never runs on two threads at once, while different tasks run in parallel.
#pragma once

#include "platform/runtime/detail/block_pool.hpp"
#include "platform/runtime/pooled.hpp"
#include "platform/runtime/task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace korvane::platform::runtime {

namespace detail {

// Fixed threads that run blocking closures (file work, slow system calls)
// so they never hold up the async workers.
class BlockingPool {
public:
    BlockingPool(std::size_t threads, const std::string& thread_name, const std::function<void()>& on_thread_start);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; once the pool is shutting down the job is dropped unrun.
    void submit(std::move_only_function<void()> job);
    // Jobs queued or running. A job counts until it has returned, so by the
    // time this falls its outcome has been handed on.
    std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
    // Drops queued jobs and joins the threads after their running jobs end.
    void shutdown();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::atomic<std::size_t> in_flight_{0};
    std::vector<std::thread> threads_;
};

// One closure on the blocking pool. Its outcome reaches `finish` exactly
// once: the closure's value or exception, or a cancellation when it was
// aborted before starting or dropped unrun at shutdown.
template <class F, class Finish>
class BlockingJob {
public:
    using R = std::invoke_result_t<F&>;

    BlockingJob(F fn, std::shared_ptr<TaskControl> control, Finish finish)
        : fn_(std::move(fn)), control_(std::move(control)), finish_(std::move(finish)) {}
    BlockingJob(BlockingJob&& other) noexcept
        : fn_(std::move(other.fn_)),
          control_(std::move(other.control_)),
          finish_(std::move(other.finish_)),
          pending_(std::exchange(other.pending_, false)) {}
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (pending_) finish_(std::unexpected(JoinError::cancelled()));
    }

    void operator()() {
        pending_ = false;
        if (control_->abort_requested()) return finish_(std::unexpected(JoinError::cancelled()));
        try {
            if constexpr (std::is_void_v<R>) {
                fn_();
                finish_(JoinResult<void>{});
            } else {
                finish_(JoinResult<R>(fn_()));
            }
        } catch (...) {
            finish_(std::unexpected(error_from_exception(std::current_exception(), false)));
        }
    }

private:
    F fn_;
    std::shared_ptr<TaskControl> control_;
    Finish finish_;
    bool pending_ = true;
};

// A blocking job in a block of the wake pool, behind one pointer, so that
// the blocking pool's queue holds it without a heap block of its own: the
// job is made on the spawning thread and ends on a pool thread. Dropped
// unrun, it drops the job, which reports its cancellation.
template <class Job>
class PooledJob {
public:
    explicit PooledJob(Job job) : job_(make(std::move(job))) {}
    PooledJob(PooledJob&& other) noexcept : job_(std::exchange(other.job_, nullptr)) {}
    PooledJob& operator=(PooledJob&&) = delete;
    PooledJob(const PooledJob&) = delete;
    ~PooledJob() {
        if (job_ == nullptr) return;
        job_->~Job();
        PoolAllocator<Job>().deallocate(job_, 1);
    }

    void operator()() { (*job_)(); }

private:
    static Job* make(Job job) {
        PoolAllocator<Job> allocator;
        Job* at = allocator.allocate(1);
        try {
            return ::new (static_cast<void*>(at)) Job(std::move(job));
        } catch (...) {
            allocator.deallocate(at, 1);
            throw;
        }
    }

    Job* job_;
};

struct RuntimeShared {
    asio::io_context io;
    std::shared_ptr<TaskRegistry> registry = std::make_shared<TaskRegistry>();
    std::unique_ptr<BlockingPool> blocking;

    explicit RuntimeShared(int concurrency) : io(concurrency) {}
    // The registry may outlive the scheduler (a join handle's task holds
    // it); the strands it keeps may not.
    ~RuntimeShared() { registry->close_strands(); }
    RuntimeShared(const RuntimeShared&) = delete;
    RuntimeShared& operator=(const RuntimeShared&) = delete;
};

void set_thread_name(const std::string& name);

}  // namespace detail

// A cheap, copyable reference to a runtime, for spawning from anywhere.
class Handle {
public:
    explicit Handle(std::shared_ptr<detail::RuntimeShared> shared) : shared_(std::move(shared)) {}

    // The runtime whose thread is calling (a worker, a blocking-pool thread or
    // a thread inside `block_on`).
    static std::optional<Handle> try_current();
    static Handle current();

    asio::io_context::executor_type executor() const { return shared_->io.get_executor(); }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        auto cell = make_cell<JoinResult<T>>();
        auto control = launch<T>(std::move(task), [cell](JoinResult<T> r) { cell->set(std::move(r)); });
        return JoinHandle<T>(std::move(control), std::move(cell));
    }

    // Runs `fn` on the blocking pool. Aborting it only stops it from starting.
    template <class F>
    auto spawn_blocking(F fn) const -> JoinHandle<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto cell = make_cell<JoinResult<R>>();
        auto control =
            make_pooled_shared<detail::TaskControl>(shared_->registry->take_strand(shared_->io.get_executor()));
        std::uint64_t id = shared_->registry->add(control);
        auto finish = [cell, control, registry = shared_->registry, id](JoinResult<R> r) {
            std::optional<detail::Strand> strand = control->mark_finished();
            cell->set(std::move(r));
            registry->remove(id);
            if (strand) registry->give_back_strand(std::move(*strand));
        };
        using Job = detail::BlockingJob<F, decltype(finish)>;
        shared_->blocking->submit(detail::PooledJob<Job>(Job(std::move(fn), control, std::move(finish))));
        return JoinHandle<R>(std::move(control), std::move(cell));
    }

    // Starts `task`, handing its outcome to `sink` (called once, on the task's
    // strand or wherever the runtime discards it).
    template <class T, class Sink>
    std::shared_ptr<detail::TaskControl> launch(Task<T> task, Sink sink) const {
        // Every spawn makes a control, and its last holder may be on another
        // thread than the spawner: the block pool serves both ends.
        auto control =
            make_pooled_shared<detail::TaskControl>(shared_->registry->take_strand(shared_->io.get_executor()));
        std::uint64_t id = shared_->registry->add(control);
        detail::Completion<T, Sink> done(control, shared_->registry, id, std::move(sink));
        asio::co_spawn(control->strand(), detail::run_unless_aborted<T>(control, std::move(task)),
                       asio::bind_cancellation_slot(control->slot(), std::move(done)));
        return control;
    }

    std::size_t live_tasks() const { return shared_->registry->size(); }
    // Closures handed to the blocking pool that have not yet returned. With
    // a current-thread runtime, a test that sees none here and finds nothing
    // to run knows that every task waits on something outside the runtime.
    std::size_t blocking_jobs() const { return shared_->blocking->in_flight(); }

private:
    // A join handle's cell, which the task's end fills on its thread and the
    // joiner lets go on its own: from the pool both ends share.
    template <class R>
    static std::shared_ptr<detail::OnceCell<R>> make_cell() {
        return make_pooled_shared<detail::OnceCell<R>>();
    }

    std::shared_ptr<detail::RuntimeShared> shared_;
};

struct RuntimeConfig {
    enum class Flavor { multi_thread, current_thread };
    Flavor flavor = Flavor::multi_thread;
    std::size_t worker_threads = 1;
    std::string thread_name = "korvane";
    std::size_t blocking_threads = 4;
};

class Runtime {
public:
    // `workers` threads named `thread_name` (at most 15 bytes reach the kernel).
    static RuntimeConfig multi_thread(std::size_t workers, std::string thread_name);
    // Tasks run only on the thread inside `block_on` or `run_until_idle`.
    static RuntimeConfig current_thread(std::string thread_name = "korvane");

    explicit Runtime(RuntimeConfig config);
    ~Runtime();  // NOLINT(bugprone-exception-escape): see its definition
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Handle handle() const { return Handle(shared_); }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) const {
        return handle().spawn(std::move(task));
    }

    template <class F>
    auto spawn_blocking(F fn) const {
        return handle().spawn_blocking(std::move(fn));
    }

    // Runs `task` to its end from a thread outside the runtime and returns its
    // outcome. On a current-thread runtime the calling thread drives every
    // task while it waits.
    template <class T>
    JoinResult<T> block_on(Task<T> task) {
        refuse_nested_block_on();
        std::optional<JoinResult<T>> out;
        std::mutex mutex;
        std::condition_variable done;
        auto sink = [&](JoinResult<T> r) {
            {
                // Notified under the lock: once the waiting thread sees the
                // outcome it returns, and `done` goes with its frame.
                std::lock_guard lock(mutex);
                out.emplace(std::move(r));
                done.notify_all();
            }
            if (config_.flavor == RuntimeConfig::Flavor::current_thread) shared_->io.stop();
        };
        handle().launch<T>(std::move(task), std::move(sink));
        if (config_.flavor == RuntimeConfig::Flavor::current_thread) {
            drive_until([&] {
                std::lock_guard lock(mutex);
                return out.has_value();
            });
        } else {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return out.has_value(); });
        }
        return std::move(*out);
    }

    // Current-thread runtime: runs ready work until nothing is ready; returns
    // how many handlers ran.
    std::size_t run_until_idle();

    // Aborts every task, waits for them to unwind and stops the threads.
    void shutdown();

    const RuntimeConfig& config() const { return config_; }

private:
    void drive_until(const std::function<bool()>& finished);
    // Waiting for a task on a thread the task itself needs would never end.
    void refuse_nested_block_on() const;

    RuntimeConfig config_;
    std::shared_ptr<detail::RuntimeShared> shared_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

// Spawns on the runtime of the calling thread.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
    return Handle::current().spawn(std::move(task));
}

template <class F>
auto spawn_blocking(F fn) {
    return Handle::current().spawn_blocking(std::move(fn));
}

// Lets other tasks run before the caller continues.
Task<void> yield_now();

}  // namespace korvane::platform::runtime
