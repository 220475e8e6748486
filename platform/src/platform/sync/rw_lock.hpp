// A value behind a reader-writer lock, reached only through the lock's
// guards. A writer that leaves its guard through an exception marks the lock
// poisoned: the value may be half changed. The lock stays usable all the
// same: later readers and writers take it as usual and the mark stays for
// whoever asks (`poisoned`), so one failed writer never makes a shared
// record unreadable. For shared records whose sections many tasks write and
// one reader copies (the status hub, the recent event ring).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace korvane::platform::sync {

template <class T>
class RwLock {
public:
    // Shared access; any number at once.
    class ReadGuard {
    public:
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

    private:
        friend class RwLock;
        explicit ReadGuard(const RwLock& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    // Exclusive access. Leaving the guard's scope by an exception poisons
    // the lock.
    class WriteGuard {
    public:
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        ~WriteGuard() {
            // Still under the lock: the members, the lock among them, go after.
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class RwLock;
        explicit WriteGuard(RwLock& owner)
            : lock_(owner.mutex_), owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
        std::unique_lock<std::shared_mutex> lock_;
        RwLock* owner_;
        int exceptions_;
    };

    RwLock() = default;
    template <class... A>
    explicit RwLock(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    ReadGuard read() const { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

    // Whether a writer ever left by an exception.
    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    T value_{};
    std::atomic<bool> poisoned_{false};
};

}  // namespace korvane::platform::sync
