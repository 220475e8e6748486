// The circuit verification probes of the relay client's circuit pool: each
// probe is started into one task set under a lock, and shutdown aborts them
// all together. CircuitManager here carries only what shutdown needs; the
// circuit pool fills in the rest.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/task_set.hpp"

#include <memory>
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

struct CircuitManager {
    VerificationTasks verification_tasks;
};

// Called by the relay client's shutdown, the mesh bridge's orderly stop and
// the release of the network manager, before the manager is let go.
inline void abort_background_tasks(const std::shared_ptr<CircuitManager>& manager) {
    if (manager) manager->verification_tasks.abort_all();
}

}  // namespace korvane::relay::circuit
