// The circuit verification probes of the relay client's circuit pool: each
// probe is started into one task set under a lock, and shutdown aborts them
// all together (the circuit manager holds the set).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/task_set.hpp"

#include <mutex>

namespace korvane::relay::circuit {

class VerificationTasks {
public:
    explicit VerificationTasks(platform::runtime::Handle handle = platform::runtime::Handle::current())
        : tasks_(std::move(handle)) {}

    void start(platform::runtime::Task<void> probe) {
        std::lock_guard lock(mutex_);
        tasks_.spawn(std::move(probe));
    }

    // Asks every probe to stop. The set keeps their (cancelled) outcomes until
    // they are joined or the set goes away; calling again is harmless.
    void abort_all() {
        std::lock_guard lock(mutex_);
        tasks_.abort_all();
    }

    platform::runtime::Task<std::optional<platform::runtime::JoinResult<void>>> join_next() {
        return tasks_.join_next();
    }

private:
    std::mutex mutex_;
    platform::runtime::TaskSet<void> tasks_;
};

}  // namespace korvane::relay::circuit
