#include "platform/runtime/task.hpp"

#include <asio/error.hpp>

#include <system_error>

namespace korvane::platform::runtime {

std::string JoinError::message() const {
    if (kind_ == Kind::cancelled) return "task was cancelled";
    return "task panicked: " + what_;
}

namespace detail {

void TaskControl::abort() {
    abort_requested_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (finished() || !strand_) return;
    // The signal belongs to the task's strand; emitting from there keeps it
    // ordered with the task's own use of its cancellation slots.
    asio::post(*strand_, [self = shared_from_this()] {
        if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
    });
}

void TaskControl::mark_finished() {
    std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
    strand_.reset();
}

Strand TaskControl::strand() const {
    std::lock_guard lock(mutex_);
    return *strand_;
}

std::uint64_t TaskRegistry::add(std::shared_ptr<TaskControl> task) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    tasks_.emplace(id, std::move(task));
    return id;
}

void TaskRegistry::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(id);
    if (tasks_.empty()) emptied_.notify_all();
}

void TaskRegistry::abort_all() {
    std::vector<std::shared_ptr<TaskControl>> live;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, task] : tasks_)
            live.push_back(task);
    }
    for (auto& task : live)
        task->abort();
}

std::size_t TaskRegistry::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool TaskRegistry::wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return tasks_.empty(); });
}

JoinError error_from_exception(const std::exception_ptr& e, bool abort_requested) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        if (abort_requested && err.code() == asio::error::operation_aborted) return JoinError::cancelled();
        return JoinError::panicked(err.what());
    } catch (const std::exception& err) {
        return JoinError::panicked(err.what());
    } catch (...) {
        return JoinError::panicked("unknown exception");
    }
}

}  // namespace detail
}  // namespace korvane::platform::runtime
