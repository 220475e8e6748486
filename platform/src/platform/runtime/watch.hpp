// A channel that holds one current value: the sender replaces it, each
// receiver reads it and waits until a version it has not seen arrives.
// Used for state and shutdown signals that many tasks follow.
#pragma once

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/task.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane::platform::runtime::watch {

namespace detail {

template <class T>
struct Shared {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
    runtime::detail::WaitQueue<runtime::detail::Wake> waiters;

    explicit Shared(T initial) : value(std::move(initial)) {}
};

}  // namespace detail

template <class T>
class Receiver {
    // A version this receiver has not seen, or no sender.
    struct Changed {
        detail::Shared<T>* shared;
        std::uint64_t seen;
        std::optional<runtime::detail::Wake> operator()() const {
            if (shared->version != seen || !shared->sender_alive) return runtime::detail::Wake{};
            return std::nullopt;
        }
    };

public:
    Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen) : shared_(std::move(shared)), seen_(seen) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
    }
    Receiver(const Receiver& other) : Receiver(other.shared_, other.seen_) {}
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(shared_, other.shared_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~Receiver() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        --shared_->receivers;
    }

    // The current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // The current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
        return shared_->value;
    }

    // Whether a version this receiver has not seen is current; `closed` once
    // the sender is gone.
    std::expected<bool, RecvError> has_changed() const {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->sender_alive) return std::unexpected(RecvError::closed);
        return shared_->version != seen_;
    }

    void mark_seen() {
        std::lock_guard lock(shared_->mutex);
        seen_ = shared_->version;
    }

    // Waits for a version not yet seen and marks it seen. Fails once the
    // sender is gone (after any unseen version was reported).
    Task<std::expected<void, RecvError>> changed() {
        auto shared = shared_;
        for (;;) {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->version != seen_) {
                    seen_ = shared->version;
                    co_return std::expected<void, RecvError>{};
                }
                if (!shared->sender_alive) co_return std::unexpected(RecvError::closed);
            }
            auto parked = runtime::detail::park<runtime::detail::Wake>(
                runtime::detail::ParkSite<runtime::detail::Wake>{shared, &shared->mutex, &shared->waiters},
                [&]() -> std::optional<runtime::detail::Wake> {
                    if (shared->version != seen_ || !shared->sender_alive) return runtime::detail::Wake{};
                    return std::nullopt;
                });
            co_await std::move(parked);
            auto cancel_state = co_await asio::this_coro::cancellation_state;
            if (runtime::detail::stop_requested(cancel_state)) runtime::detail::throw_cancelled();
        }
    }

    // As a source of `first_of`: fires once a version not yet seen is
    // current or the sender is gone. It marks nothing seen.
    using ChangeSource =
        runtime::detail::QueueSource<runtime::detail::Wake, Changed, runtime::detail::NothingToGiveBack>;
    ChangeSource change_source() const {
        return ChangeSource(
            runtime::detail::ParkSite<runtime::detail::Wake>{shared_, &shared_->mutex, &shared_->waiters},
            Changed{shared_.get(), seen_}, {});
    }

private:
    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t seen_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Publishes `value`; fails, handing it back, when no receiver exists.
    std::expected<void, SendError<T>> send(T value) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
        publish_locked(std::move(value));
        return {};
    }

    // Publishes `value` whether or not anyone listens; returns the old one.
    T send_replace(T value) {
        std::lock_guard lock(shared_->mutex);
        T old = std::exchange(shared_->value, std::move(value));
        bump_locked();
        return old;
    }

    // Changes the value in place; receivers see a new version only when
    // `modify` returns true.
    template <class F>
    bool send_if_modified(F modify) {
        std::lock_guard lock(shared_->mutex);
        if (!modify(shared_->value)) return false;
        bump_locked();
        return true;
    }

    T borrow() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->value;
    }

    // A receiver that has seen the current value.
    Receiver<T> subscribe() const {
        std::uint64_t version;
        {
            std::lock_guard lock(shared_->mutex);
            version = shared_->version;
        }
        return Receiver<T>(shared_, version);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }

private:
    void publish_locked(T value) {
        shared_->value = std::move(value);
        bump_locked();
    }
    void bump_locked() {
        ++shared_->version;
        shared_->waiters.wake_all(runtime::detail::Wake{});
    }
    void drop() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        shared_->sender_alive = false;
        shared_->waiters.wake_all(runtime::detail::Wake{});
        // The receivers keep the state alive.
    }
    std::shared_ptr<detail::Shared<T>> shared_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    Receiver<T> receiver(shared, 0);
    return {Sender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace korvane::platform::runtime::watch
