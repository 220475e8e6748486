// A value that is written once and then read by anyone without a lock: the
// first `set` or `get_or_init` wins, later writers get their value back.
// Readers that find it empty are not made to wait. For results computed on
// first use and shared from then on (a connection's completion observer, a
// lease's prepared route).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::platform::sync {

template <class T>
class SetOnce {
public:
    SetOnce() = default;
    SetOnce(const SetOnce&) = delete;
    SetOnce& operator=(const SetOnce&) = delete;

    // The value once it is set; null before.
    const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

    // Stores `value` when the cell is empty; otherwise gives it back.
    std::optional<T> set(T value) {
        std::lock_guard lock(writer_);
        if (ready_.load(std::memory_order_relaxed)) return std::optional<T>(std::move(value));
        publish_locked(std::move(value));
        return std::nullopt;
    }

    // The value, made by `make()` when the cell is empty. Callers racing here
    // wait for the one that runs `make`; when `make` throws, the cell stays
    // empty and the next caller tries again.
    template <class F>
    const T& get_or_init(F&& make) {
        if (const T* value = get()) return *value;
        std::lock_guard lock(writer_);
        if (!ready_.load(std::memory_order_relaxed)) publish_locked(std::forward<F>(make)());
        return *value_;
    }

private:
    void publish_locked(T value) {
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
    }

    std::mutex writer_;
    std::atomic<bool> ready_{false};
    std::optional<T> value_;
};

}  // namespace korvane::platform::sync
