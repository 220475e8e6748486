// A set of the network layer's tasks that many tasks add to: a task set
// behind a mutex that is held only to add or abort tasks. Aborting leaves
// the set empty at once; the aborted tasks end at their next suspension
// point. Each spawn first reaps the outcomes of the tasks that have ended,
// so the set holds no more than its running tasks and those that ended
// since. Dropping the set aborts what it still holds.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/runtime/task_set.hpp"

namespace korvane::corvat::network {

class LockedTaskSet {
public:
    explicit LockedTaskSet(platform::runtime::Handle handle) : handle_(handle) { tasks_.emplace(std::move(handle)); }
    LockedTaskSet(const LockedTaskSet&) = delete;
    LockedTaskSet& operator=(const LockedTaskSet&) = delete;

    platform::runtime::AbortHandle spawn(platform::runtime::Task<void> task) {
        std::lock_guard guard(lock_);
        while (tasks_->try_join_next()) {
        }
        return tasks_->spawn(std::move(task));
    }

    void abort_all() {
        std::lock_guard guard(lock_);
        tasks_.reset();
        tasks_.emplace(handle_);
    }

    // Takes every task out, running or ended, and leaves an empty set in
    // its place, so that the caller can wait for them outside the lock.
    platform::runtime::TaskSet<void> take() {
        std::lock_guard guard(lock_);
        platform::runtime::TaskSet<void> taken = std::move(*tasks_);
        tasks_.reset();
        tasks_.emplace(handle_);
        return taken;
    }

    // Tasks running, and ended but not yet reaped.
    std::size_t size() const {
        std::lock_guard guard(lock_);
        return tasks_->size();
    }

private:
    platform::runtime::Handle handle_;
    mutable std::mutex lock_;
    std::optional<platform::runtime::TaskSet<void>> tasks_;
};

}  // namespace korvane::corvat::network
