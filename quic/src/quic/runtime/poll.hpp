// The poll vocabulary of the asynchronous QUIC layer. The connection and
// endpoint drivers are written as polls: a step either completes or answers
// pending after registering the driver's waker, which a timer or the
// socket's readiness calls once there is something to do. A driver task
// waits on its waker's notifier between polls; a wake that comes before the
// wait is kept, so none is lost.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/runtime/notify.hpp"

namespace korvane::quic::runtime {

// Wakes one task; copies wake the same task. Safe from any thread.
class Waker {
public:
    explicit Waker(std::function<void()> wake)
        : wake_(std::make_shared<const std::function<void()>>(std::move(wake))) {}
    // Wakes the task waiting on `notify` (or the next one to wait). Holds
    // the notifier itself, so that making one allocates nothing.
    static Waker for_notify(platform::runtime::Notify notify) { return Waker(std::move(notify)); }

    void wake() const {
        if (notify_) {
            notify_->notify_one();
        } else {
            (*wake_)();
        }
    }

private:
    explicit Waker(platform::runtime::Notify notify) : notify_(std::move(notify)) {}

    std::shared_ptr<const std::function<void()>> wake_;
    // Copies share the notifier's state: waking through one is waking
    // through all.
    mutable std::optional<platform::runtime::Notify> notify_;
};

struct Pending {};
inline constexpr Pending pending{};

// Either pending or ready with a value.
template <class T>
class [[nodiscard]] Poll {
public:
    Poll(Pending) {}                             // NOLINT(google-explicit-constructor): `return pending;`
    Poll(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor): `return value;`

    bool is_pending() const { return !value_.has_value(); }
    bool is_ready() const { return value_.has_value(); }
    // The value of a ready poll.
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }

private:
    std::optional<T> value_;
};

// The outcome of a socket operation: a value or the operating system's error.
template <class T>
using IoResult = std::expected<T, std::error_code>;

enum class TimerPoll { Fired, Pending };

}  // namespace korvane::quic::runtime
