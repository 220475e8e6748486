// The circuit verification probes of the relay client's circuit pool: each
// probe is started into one task set under a lock, the probes that ended
// are collected when the next one starts, and shutdown aborts them all
// together (the circuit manager holds the set).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/task_set.hpp"

#include <mutex>
#include <vector>

namespace korvane::relay::circuit {

class VerificationTasks {
public:
    explicit VerificationTasks(platform::runtime::Handle handle = platform::runtime::Handle::current())
        : tasks_(std::move(handle)) {}

    void start(platform::runtime::Task<void> probe) {
        std::lock_guard lock(mutex_);
        tasks_.spawn(std::move(probe));
    }

    // Collects, without waiting, every probe that has ended, then starts
    // `probe`, under one hold of the lock. The failures of the collected
    // probes that did not end by themselves or by cancellation (an exception
    // escaped them), in the order they ended.
    std::vector<platform::runtime::JoinError> reap_and_start(platform::runtime::Task<void> probe) {
        std::vector<platform::runtime::JoinError> escaped;
        std::lock_guard lock(mutex_);
        while (auto ended = tasks_.try_join_next()) {
            if (!*ended && ended->error().is_panic()) escaped.push_back(std::move(ended->error()));
        }
        tasks_.spawn(std::move(probe));
        return escaped;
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

    // Probes started and not yet collected.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    mutable std::mutex mutex_;
    platform::runtime::TaskSet<void> tasks_;
};

}  // namespace korvane::relay::circuit
