/*
 * Starts and stops the threads behind a runtime and drives its io_context. A thread-local pointer
 * marks which runtime a thread belongs to: workers, pool threads and driving threads set it, and
 * `Handle::current` and the nested `block_on` check read it. Multi-thread workers run handlers
 * from construction on, while a current-thread runtime runs them only inside `drive_until`,
 * `run_until_idle` or `shutdown`. Shutdown keeps a strict order: abort the tasks, stop the
 * workers, end the blocking pool, then poll what is left.
 */
#include "platform/runtime/runtime.hpp"

#include "platform/runtime/detail/cancel_check.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace korvane::platform::runtime {

namespace {

thread_local std::shared_ptr<detail::RuntimeShared> current_runtime;

// Restores the earlier value on exit, so a worker of runtime A that drives runtime B sees B
// meanwhile and A again afterwards.
class CurrentScope {
public:
    explicit CurrentScope(std::shared_ptr<detail::RuntimeShared> shared) : previous_(std::move(current_runtime)) {
        current_runtime = std::move(shared);
    }
    ~CurrentScope() { current_runtime = std::move(previous_); }

private:
    std::shared_ptr<detail::RuntimeShared> previous_;
};

}  // namespace

namespace detail {

void set_thread_name(const std::string& name) {
    // The kernel keeps at most 15 bytes of a thread name.
    std::string shortened = name.substr(0, 15);
    // A longer name would be refused whole with ERANGE, not cut: "korvane-blocking" has 16 bytes
    // and becomes "korvane-blockin".
    pthread_setname_np(pthread_self(), shortened.c_str());
}

BlockingPool::BlockingPool(std::size_t threads, const std::string& thread_name,
                           const std::function<void()>& on_thread_start) {
    // With zero threads, submitted jobs stay queued until shutdown drops them.
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, thread_name, on_thread_start] {
            set_thread_name(thread_name);
            on_thread_start();
            run();
        });
    }
}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            return;  // `job` is destroyed here, unrun.
        }
        // Counted before a pool thread can take the job; otherwise the subtraction in `run` could
        // come first and wrap the unsigned count.
        in_flight_.fetch_add(1, std::memory_order_acq_rel);
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void BlockingPool::shutdown() {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        // Taken out under the lock but destroyed after it, because a dropped job runs its finish
        // callback, which must not hold `mutex_`.
        dropped.swap(jobs_);
    }
    ready_.notify_all();
    // A dropped job reports its task as cancelled when destroyed.
    std::size_t unrun = dropped.size();
    dropped.clear();
    in_flight_.fetch_sub(unrun, std::memory_order_acq_rel);
    for (auto& t : threads_)
        t.join();
    threads_.clear();
}

void BlockingPool::run() {
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // An empty queue here means stopping: `shutdown` empties it in the same locked step
            // that sets the flag, and `submit` adds nothing afterwards.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
        // Destroys the closure and its captures before the count falls, so a count of zero means
        // they are gone too.
        job = nullptr;
        in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}  // namespace detail

std::optional<Handle> Handle::try_current() {
    if (!current_runtime) return std::nullopt;
    return Handle(current_runtime);
}

Handle Handle::current() {
    if (!current_runtime) {
        (void)std::fputs("korvane runtime: spawn called outside a runtime\n", stderr);
        std::abort();
    }
    return Handle(current_runtime);
}

RuntimeConfig Runtime::multi_thread(std::size_t workers, std::string thread_name) {
    RuntimeConfig config;
    config.flavor = RuntimeConfig::Flavor::multi_thread;
    // Without a worker, nothing would run the tasks and `block_on` would wait forever.
    config.worker_threads = workers == 0 ? 1 : workers;
    config.thread_name = std::move(thread_name);
    return config;
}

RuntimeConfig Runtime::current_thread(std::string thread_name) {
    RuntimeConfig config;
    config.flavor = RuntimeConfig::Flavor::current_thread;
    config.worker_threads = 0;
    config.thread_name = std::move(thread_name);
    return config;
}

Runtime::Runtime(RuntimeConfig config)
    : config_(std::move(config)),
      shared_(std::make_shared<detail::RuntimeShared>(
          config_.flavor == RuntimeConfig::Flavor::current_thread ? 1 : static_cast<int>(config_.worker_threads))) {
    std::weak_ptr<detail::RuntimeShared> weak = shared_;
    // Each pool thread sets its current runtime before taking jobs, so a blocking closure can
    // itself spawn.
    shared_->blocking = std::make_unique<detail::BlockingPool>(config_.blocking_threads, config_.thread_name,
                                                               [weak] { current_runtime = weak.lock(); });
    if (config_.flavor == RuntimeConfig::Flavor::multi_thread) {
        // Keeps `run()` from returning while there is no work yet, which would end the workers
        // before the first spawn.
        work_.emplace(shared_->io.get_executor());
        for (std::size_t i = 0; i < config_.worker_threads; ++i) {
            workers_.emplace_back([this] {
                detail::set_thread_name(config_.thread_name);
                CurrentScope scope(shared_);
                shared_->io.run();
            });
        }
    }
}

// shutdown() throws nothing a caller could handle: the only throws in sight
// are Asio's for a failed poll or run_one_for, whose error code the scheduler
// never sets, and the task handlers it runs keep their exceptions as results.
Runtime::~Runtime() {  // NOLINT(bugprone-exception-escape): see above
    shutdown();
}

void Runtime::drive_until(const std::function<bool()>& finished) {
    CurrentScope scope(shared_);
    // The awaited task may be waiting on a pool thread, with nothing pending in the io_context;
    // the guard makes `run()` block rather than return.
    auto guard = asio::make_work_guard(shared_->io);
    while (!finished()) {
        // Clears the stopped state left by an earlier run or by the `block_on` sink; without it
        // `run()` would return at once.
        shared_->io.restart();
        shared_->io.run();
    }
}

void Runtime::refuse_nested_block_on() const {
    // Only the same runtime is refused; a thread of another runtime may block here.
    if (current_runtime == shared_) {
        (void)std::fputs("korvane runtime: block_on called from a thread of the same runtime\n", stderr);
        std::abort();
    }
}

std::size_t Runtime::run_until_idle() {
    CurrentScope scope(shared_);
    shared_->io.restart();
    std::size_t ran = 0;
    // Handlers can make others ready, so it polls until a pass runs none: passes of 3, 2 and 0
    // return 5.
    while (std::size_t now = shared_->io.poll())
        ran += now;
    return ran;
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    using namespace std::chrono_literals;
    shared_->registry->abort_all();
    if (config_.flavor == RuntimeConfig::Flavor::multi_thread) {
        // Aborted tasks unwind at their next suspension point; a task that
        // ignores cancellation is discarded with the scheduler.
        shared_->registry->wait_empty(2s);
        work_.reset();
        // Dropping the guard alone would leave workers running while any operation is pending; the
        // stop ends them after their current handler.
        shared_->io.stop();
        for (auto& t : workers_)
            t.join();
        workers_.clear();
    } else {
        CurrentScope scope(shared_);
        shared_->io.restart();
        auto until = std::chrono::steady_clock::now() + 2s;
        while (shared_->registry->size() > 0 && std::chrono::steady_clock::now() < until) {
            if (shared_->io.run_one_for(10ms) == 0 && shared_->registry->size() > 0) {
                // Nothing ready: remaining tasks wait on other threads (blocking pool).
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    // Runs before the last poll, so handlers queued by ending blocking jobs can still run there.
    shared_->blocking->shutdown();
    // Handlers still queued (tasks that ignored cancellation) are destroyed
    // here; their join handles report a cancellation.
    CurrentScope scope(shared_);
    shared_->io.restart();
    shared_->io.poll();
    shared_->io.stop();
    shared_->registry->close_strands();
}

Task<void> yield_now() {
    auto executor = co_await asio::this_coro::executor;
    // A post never resumes inline, so handlers already queued get their turn first.
    co_await asio::post(executor, asio::use_awaitable);
    // Yielding is a point where an aborted task stops.
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (detail::stop_requested(cancel_state)) detail::throw_cancelled();
}

}  // namespace korvane::platform::runtime
