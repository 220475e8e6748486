#include "platform/runtime/task.hpp"

#include <asio/error.hpp>

#include <system_error>
#include <utility>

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

std::optional<Strand> TaskControl::mark_finished() {
    std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
    return std::exchange(strand_, std::nullopt);
}

Strand TaskControl::strand() const {
    std::lock_guard lock(mutex_);
    return *strand_;
}

std::uint64_t TaskRegistry::add(std::shared_ptr<TaskControl> task) {
    std::lock_guard lock(mutex_);
    ++live_;
    std::uint32_t index = 0;
    if (free_slots_.empty()) {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.push_back(Slot{std::move(task), 0});
        // Room for every slot to be freed at once, made while the table
        // grows, so that a removal never allocates.
        free_slots_.reserve(slots_.capacity());
    } else {
        index = free_slots_.back();
        free_slots_.pop_back();
        slots_[index].task = std::move(task);
    }
    // The slot's use count tells this task's id from an earlier one's.
    return (std::uint64_t{slots_[index].generation} << 32) | index;
}

void TaskRegistry::remove(std::uint64_t id) {
    std::shared_ptr<TaskControl> gone;
    std::lock_guard lock(mutex_);
    const auto index = static_cast<std::uint32_t>(id);
    if (index >= slots_.size()) return;
    Slot& slot = slots_[index];
    if (!slot.task || slot.generation != static_cast<std::uint32_t>(id >> 32)) return;
    // Released after the lock: the task's last owner may be its entry.
    gone = std::move(slot.task);
    ++slot.generation;
    free_slots_.push_back(index);
    if (--live_ == 0) emptied_.notify_all();
}

void TaskRegistry::abort_all() {
    std::vector<std::shared_ptr<TaskControl>> live;
    {
        std::lock_guard lock(mutex_);
        live.reserve(live_);
        for (const auto& slot : slots_)
            if (slot.task) live.push_back(slot.task);
    }
    for (auto& task : live)
        task->abort();
}

std::size_t TaskRegistry::size() const {
    std::lock_guard lock(mutex_);
    return live_;
}

bool TaskRegistry::wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, timeout, [this] { return live_ == 0; });
}

Strand TaskRegistry::take_strand(const asio::io_context::executor_type& executor) {
    {
        std::lock_guard lock(mutex_);
        if (!idle_strands_.empty()) {
            Strand strand = std::move(idle_strands_.back());
            idle_strands_.pop_back();
            return strand;
        }
    }
    return asio::make_strand(executor);
}

void TaskRegistry::give_back_strand(Strand strand) {
    std::optional<Strand> dropped;
    std::lock_guard lock(mutex_);
    if (strands_closed_ || idle_strands_.size() >= kIdleStrands) {
        // Let go after the lock, as a strand that is not kept always was.
        dropped.emplace(std::move(strand));
        return;
    }
    if (idle_strands_.capacity() == 0) idle_strands_.reserve(kIdleStrands);
    idle_strands_.push_back(std::move(strand));
}

void TaskRegistry::close_strands() {
    std::vector<Strand> kept;
    std::lock_guard lock(mutex_);
    strands_closed_ = true;
    kept.swap(idle_strands_);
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
