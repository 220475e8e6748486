// A value behind a reader-writer lock for tasks: any number of readers at
// once or one writer, waited for without blocking the thread. Built on the
// first-come, first-served semaphore: a reader takes one permit, a writer
// all of them, so a waiting writer holds back the readers that come after
// it and is never starved. Guards may be held across waits.
#pragma once

#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

#include <cstddef>
#include <utility>

namespace korvane::platform::runtime {

template <class T>
class AsyncRwLock {
public:
    // Readers at once at most.
    static constexpr std::size_t kMaxReaders = std::size_t{1} << 20;

    class ReadGuard {
    public:
        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

    private:
        friend class AsyncRwLock;
        ReadGuard(SemaphorePermit permit, const T* value) : permit_(std::move(permit)), value_(value) {}
        SemaphorePermit permit_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class AsyncRwLock;
        WriteGuard(SemaphorePermit permit, T* value) : permit_(std::move(permit)), value_(value) {}
        SemaphorePermit permit_;
        T* value_;
    };

    AsyncRwLock() = default;
    template <class... A>
    explicit AsyncRwLock(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // The semaphore is never closed, so an acquire only ends by being
    // granted or by its task's cancellation.
    Task<ReadGuard> read() const {
        auto permit = co_await permits_.acquire(1);
        co_return ReadGuard(std::move(*permit), &value_);
    }
    Task<WriteGuard> write() {
        auto permit = co_await permits_.acquire(kMaxReaders);
        co_return WriteGuard(std::move(*permit), &value_);
    }

private:
    mutable Semaphore permits_{kMaxReaders};
    T value_{};
};

}  // namespace korvane::platform::runtime
