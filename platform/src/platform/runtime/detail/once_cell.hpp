// A value written at most once and awaited by its reader: the core of
// one-shot channels and of join handles.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

#include <asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace korvane::platform::runtime::detail {

using Wake = std::monostate;

template <class V>
class OnceCell : public std::enable_shared_from_this<OnceCell<V>> {
public:
    // Stores the value and wakes the reader. Fails (handing the value back)
    // when the cell is closed or already holds a value.
    std::optional<V> set(V value) {
        std::lock_guard lock(mutex_);
        if (closed_ || value_ || reader_gone_) return std::optional<V>(std::move(value));
        value_.emplace(std::move(value));
        waiters_.wake_all(Wake{});
        return std::nullopt;
    }

    // The writer went away without writing.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiters_.wake_all(Wake{});
    }

    void reader_dropped() {
        std::lock_guard lock(mutex_);
        reader_gone_ = true;
    }

    bool reader_gone() const {
        std::lock_guard lock(mutex_);
        return reader_gone_;
    }

    bool ready() const {
        std::lock_guard lock(mutex_);
        return value_.has_value() || closed_;
    }

    // A value to take or the writer's close, for a wait source; under the
    // cell's mutex.
    struct Settled {
        const OnceCell* cell;
        std::optional<Wake> operator()() const {
            if (cell->value_ || cell->closed_) return Wake{};
            return std::nullopt;
        }
    };
    ParkSite<Wake> park_site() { return ParkSite<Wake>{this->shared_from_this(), &mutex_, &waiters_}; }

    enum class Poll { value, empty, closed };

    // Takes the value if present.
    Poll try_take(std::optional<V>& out) {
        std::lock_guard lock(mutex_);
        return take_locked(out);
    }

    // Waits for the value; nullopt once the writer closed the cell without one.
    // A cancelled wait leaves the value in the cell.
    asio::awaitable<std::optional<V>> take() {
        auto self = this->shared_from_this();
        for (;;) {
            std::optional<V> out;
            if (try_take(out) != Poll::empty) co_return out;
            auto parked = park<Wake>(ParkSite<Wake>{self, &mutex_, &waiters_}, [this]() -> std::optional<Wake> {
                if (value_ || closed_) return Wake{};
                return std::nullopt;
            });
            co_await std::move(parked);
            auto cancel_state = co_await asio::this_coro::cancellation_state;
            if (stop_requested(cancel_state)) throw_cancelled();
        }
    }

private:
    Poll take_locked(std::optional<V>& out) {
        if (value_) {
            out = std::move(value_);
            value_.reset();
            closed_ = true;
            return Poll::value;
        }
        return closed_ ? Poll::closed : Poll::empty;
    }

    mutable std::mutex mutex_;
    std::optional<V> value_;
    bool closed_ = false;
    bool reader_gone_ = false;
    WaitQueue<Wake> waiters_;
};

}  // namespace korvane::platform::runtime::detail
