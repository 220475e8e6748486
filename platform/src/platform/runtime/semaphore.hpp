// A counting semaphore for tasks. Waiters are served strictly first come,
// first served: a large request at the head holds back smaller ones behind
// it. Closing fails every waiter and every later acquire. Copies share one
// semaphore; permits return when their `SemaphorePermit` is dropped.
// `permit_source` is the acquire as a source of `first_of`: it waits in the
// same line as the acquires, and permits it took but lost with go back.
#pragma once

#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/task.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

namespace korvane::platform::runtime {

enum class AcquireError { closed };
enum class TryAcquireError { closed, no_permits };

constexpr std::string_view message(AcquireError) {
    return "semaphore closed";
}
constexpr std::string_view message(TryAcquireError e) {
    return e == TryAcquireError::closed ? "semaphore closed" : "no permits available";
}
inline std::ostream& operator<<(std::ostream& out, AcquireError e) {
    return out << message(e);
}
inline std::ostream& operator<<(std::ostream& out, TryAcquireError e) {
    return out << message(e);
}

namespace detail {

struct SemaphoreState {
    std::mutex mutex;
    std::size_t permits = 0;
    bool closed = false;
    // true: granted; false: closed while waiting.
    WaitQueue<bool> waiters;

    void grant_locked() {
        while (!waiters.empty() && waiters.front()->amount <= permits) {
            permits -= waiters.front()->amount;
            waiters.wake_front(true);
        }
    }

    void release(std::size_t n) {
        std::lock_guard lock(mutex);
        permits += n;
        grant_locked();
    }
};

}  // namespace detail

class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

    std::size_t count() const { return count_; }
    // Keeps the permits out of the semaphore for good.
    void forget() { count_ = 0; }

private:
    void release() {
        if (state_ && count_ > 0) state_->release(count_);
        count_ = 0;
    }
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_ = 0;
};

namespace detail {

// The acquire of `n` permits as a source of `first_of`: takes them at once
// when none wait before it, else queues in turn with the acquires. When it
// wins, `deliver` gets the permits (or the closed error); when it fired but
// lost they go back to the semaphore, and when it is disarmed while still
// queued at the head the waiters behind it are served as after a cancelled
// acquire.
template <class Deliver>
class PermitSource {
public:
    PermitSource(std::shared_ptr<SemaphoreState> state, std::size_t n, Deliver deliver)
        : state_(std::move(state)), n_(n), deliver_(std::move(deliver)) {}
    PermitSource(PermitSource&& other) noexcept
        : state_(std::move(other.state_)), n_(other.n_), deliver_(std::move(other.deliver_)) {}
    PermitSource(const PermitSource&) = delete;
    PermitSource& operator=(const PermitSource&) = delete;

    bool arm(const WaitArm& arm) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            node_.value().emplace(false);
            return true;
        }
        if (state_->waiters.empty() && state_->permits >= n_) {
            state_->permits -= n_;
            node_.value().emplace(true);
            return true;
        }
        node_.amount = n_;
        node_.bind(arm.core.get(), arm.index);
        // The queue's reference keeps the wait's state alive.
        state_->waiters.push_back(std::shared_ptr<Waiter<bool>>(arm.core, &node_));
        return false;
    }

    void disarm() {
        if (!node_.bound()) return;
        std::lock_guard lock(state_->mutex);
        if (!node_.queued) return;
        state_->waiters.remove(std::shared_ptr<Waiter<bool>>(std::shared_ptr<Waiter<bool>>(), &node_));
        state_->grant_locked();
    }

    bool fired() { return node_.value().has_value(); }
    void won() {
        if (*node_.value())
            deliver_(std::expected<SemaphorePermit, AcquireError>(SemaphorePermit(state_, n_)));
        else
            deliver_(std::expected<SemaphorePermit, AcquireError>(std::unexpected(AcquireError::closed)));
    }
    void give_back() {
        if (*node_.value()) state_->release(n_);
    }

private:
    std::shared_ptr<SemaphoreState> state_;
    std::size_t n_;
    Deliver deliver_;
    // true: granted; false: closed.
    GroupWaiter<bool> node_;
};

// Leaves what the winning source took in the caller's place.
struct StorePermit {
    std::optional<std::expected<SemaphorePermit, AcquireError>>* out;
    void operator()(std::expected<SemaphorePermit, AcquireError> taken) const { out->emplace(std::move(taken)); }
};

}  // namespace detail

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
        state_->permits = permits;
    }

    Task<std::expected<SemaphorePermit, AcquireError>> acquire(std::size_t n = 1) {
        auto state = state_;
        auto parked = detail::park<bool>(
            detail::ParkSite<bool>{state, &state->mutex, &state->waiters},
            [&state, n]() -> std::optional<bool> {
                if (state->closed) return false;
                if (state->waiters.empty() && state->permits >= n) {
                    state->permits -= n;
                    return true;
                }
                return std::nullopt;
            },
            // A cancelled head waiter may have been holding back the next ones.
            [state] { state->grant_locked(); }, n);
        bool granted = co_await std::move(parked);
        if (!granted) co_return std::unexpected(AcquireError::closed);
        SemaphorePermit permit(state, n);
        auto cancel_state = co_await asio::this_coro::cancellation_state;
        if (detail::stop_requested(cancel_state)) detail::throw_cancelled();
        co_return permit;
    }

    // `acquire(n)` as a source of `first_of`; when it wins, the permits (or
    // the closed error) are left in `out`.
    detail::PermitSource<detail::StorePermit> permit_source(
        std::optional<std::expected<SemaphorePermit, AcquireError>>* out, std::size_t n = 1) const {
        return permit_source_with(detail::StorePermit{out}, n);
    }
    // The same, handing what it won to `deliver` (for a primitive that wraps
    // the permits in a value of its own).
    template <class Deliver>
    detail::PermitSource<Deliver> permit_source_with(Deliver deliver, std::size_t n = 1) const {
        return detail::PermitSource<Deliver>(state_, n, std::move(deliver));
    }

    std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t n = 1) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::unexpected(TryAcquireError::closed);
        if (!state_->waiters.empty() || state_->permits < n) return std::unexpected(TryAcquireError::no_permits);
        state_->permits -= n;
        return SemaphorePermit(state_, n);
    }

    void add_permits(std::size_t n) { state_->release(n); }

    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all(false);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    std::size_t available_permits() const {
        std::lock_guard lock(state_->mutex);
        return state_->permits;
    }

    // Acquires waiting for their permits now.
    std::size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiters.size();
    }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace korvane::platform::runtime
