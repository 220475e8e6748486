/*
 * Lets coroutines sleep until pacing credit is due, with a single timer running for the whole set.
 * A wait registers through enter, which also decides whether it becomes the head; a scope guard
 * calls leave when the wait ends. The head sleeps until the earliest registered instant, and its
 * departure wakes the rest through release_, while earlier_ tells it to shorten its sleep. A
 * successful return grants nothing: the caller has to ask for credit again and may have to
 * register anew.
 */
#include "corvat/client/download_pacing/pacing_deadline_queue.hpp"

#include <limits>
#include <random>

#include "platform/runtime/select.hpp"

namespace korvane::corvat::client {

namespace runtime = platform::runtime;

namespace {

// One engine per thread, seeded on first use, so no lock is needed.
bool coin_flip() {
    thread_local std::minstd_rand engine(std::random_device{}());
    return (engine() & 1u) != 0;
}

// A closed policy watch means nobody can change the policy any more.
std::expected<void, DownloadPacingError> after_policy_change(const std::expected<void, runtime::RecvError>& changed) {
    if (!changed) return std::unexpected(DownloadPacingError::PolicyChanged);
    return {};
}

}  // namespace

// Leaves the queue when the wait ends, however it ends.
class PacingDeadlineQueue::Registration {
public:
    // Keeps a reference to the queue, which must therefore outlive each wait, including one whose
    // coroutine frame is destroyed while suspended.
    Registration(PacingDeadlineQueue& queue, Key key) : queue_(queue), key_(key) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { queue_.leave(key_); }

private:
    PacingDeadlineQueue& queue_;
    Key key_;
};

runtime::Task<std::expected<void, DownloadPacingError>> PacingDeadlineQueue::wait(
    runtime::Clock& clock, runtime::Instant ready, runtime::watch::Receiver<EffectivePacingPolicy>& policy) {
    // Subscribed before registering, so that a release between the two is
    // not lost.
    const auto released = release_.subscribe();
    bool head = false;
    const auto key = enter(ready, head);
    if (!key) co_return std::unexpected(key.error());
    // Destroyed before the caller resumes, so a caller that registers again does not still hold
    // its old place.
    const Registration registration(*this, *key);

    if (!head) {
        auto changed = policy.changed();
        auto release = released.wait();
        // Neither wake-up is preferred over the other.
        if (coin_flip()) {
            const auto woken = co_await runtime::select(std::move(changed), std::move(release));
            if (woken.index() == 0) co_return after_policy_change(std::get<0>(woken));
        } else {
            const auto woken = co_await runtime::select(std::move(release), std::move(changed));
            if (woken.index() == 1) co_return after_policy_change(std::get<1>(woken));
        }
        co_return std::expected<void, DownloadPacingError>{};
    }

    for (;;) {
        // Subscribed before the earliest instant is read: a newcomer arriving in between is seen
        // by the read, and one arriving later wakes the select.
        const auto newcomer = earlier_.subscribe();
        const auto wake = earliest_ready();
        if (!wake) co_return std::expected<void, DownloadPacingError>{};
        auto changed = policy.changed();
        auto release = released.wait();
        auto earlier = newcomer.wait();
        // The instant may belong to another waiter. A head due at 50 ms sleeps only until 20 ms
        // when someone due then is registered.
        auto timer = clock.sleep_until(*wake);
        const auto woken =
            co_await runtime::select(std::move(changed), std::move(release), std::move(earlier), std::move(timer));
        // An earlier newcomer: sleep again, until its instant.
        if (woken.index() == 2) continue;
        if (woken.index() == 0) co_return after_policy_change(std::get<0>(woken));
        // The timer fired or another waiter released: the head leaves, and
        // leaving as the head wakes every waiter.
        co_return std::expected<void, DownloadPacingError>{};
    }
}

PacingDeadlineQueue::View PacingDeadlineQueue::view() const {
    const std::lock_guard guard(lock_);
    return {waiters_.size(), head_, next_sequence_};
}

std::expected<PacingDeadlineQueue::Key, DownloadPacingError> PacingDeadlineQueue::enter(runtime::Instant ready,
                                                                                        bool& head) {
    bool wake_head = false;
    Key key;
    {
        const std::lock_guard guard(lock_);
        if (waiters_.size() >= kPacingDeadlineWaiterBound)
            return std::unexpected(DownloadPacingError::CapacityExhausted);
        // Refusing the last value keeps the counter from wrapping, so keys stay unique even for
        // equal instants.
        if (next_sequence_ == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(DownloadPacingError::CounterExhausted);
        }
        key = Key{ready, next_sequence_++};
        // Must be worked out before the insert, after which the new key could itself be the first.
        const bool earliest = waiters_.empty() || key < *waiters_.begin();
        waiters_.insert(key);
        // With no head, the newcomer takes the role even if others are due sooner, since the head
        // sleeps by the earliest instant and not its own. With a head due at 50 ms, a newcomer at
        // 30 ms wakes it and one at 80 ms does not.
        if (!head_) {
            head_ = key;
            head = true;
        } else {
            wake_head = earliest;
        }
    }
    if (wake_head) earlier_.notify_waiters();
    return key;
}

void PacingDeadlineQueue::leave(const Key& key) {
    bool was_head = false;
    {
        const std::lock_guard guard(lock_);
        waiters_.erase(key);
        was_head = head_ == key;
        // Cleared before the waiters are woken, so the first to register again finds the role
        // free.
        if (was_head) head_.reset();
    }
    if (was_head) release_.notify_waiters();
}

std::optional<runtime::Instant> PacingDeadlineQueue::earliest_ready() const {
    const std::lock_guard guard(lock_);
    if (waiters_.empty()) return std::nullopt;
    return waiters_.begin()->first;
}

}  // namespace korvane::corvat::client
