// Where received packets that download pacing cannot admit yet wait for
// their credit: up to 64 waiters ordered by the instant their credit is
// expected (ties in registration order). Only one of them, the head, sleeps
// on a timer, until the earliest of those instants, and then wakes every
// waiter to ask the credit bucket again; the others wait for that wake-up
// or a policy change. A newcomer earlier than everyone wakes the head to
// shorten its sleep. The head role is never handed over: a head that leaves
// wakes everyone, and the first to register again becomes the next head.
//
// One queue per download pacing, shared with every packet waiting on it.
// Its lock is never held across a suspension, nor together with the
// pacing's own lock.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "corvat/client/download_pacing/download_pacing_error.hpp"
#include "corvat/client/pacing_sources/pacing_sources.hpp"

namespace korvane::corvat::client {

inline constexpr std::size_t kPacingDeadlineWaiterBound = 64;

class PacingDeadlineQueue {
public:
    // (ready instant, sequence number): the earliest first.
    using Key = std::pair<platform::runtime::Instant, std::uint64_t>;

    // Registers a waiter whose credit is expected at `ready` and returns
    // once it should ask the bucket again: the policy changed, the head
    // released everyone, or, as the head, its timer fired. The waiter has
    // left the queue by then, also when the wait is dropped or fails.
    // CapacityExhausted with 64 waiters registered; CounterExhausted once
    // every sequence number is used; PolicyChanged when the policy watch
    // closed. `policy` must outlive the wait.
    platform::runtime::Task<std::expected<void, DownloadPacingError>> wait(
        platform::runtime::Clock& clock, platform::runtime::Instant ready,
        platform::runtime::watch::Receiver<EffectivePacingPolicy>& policy);

    struct View {
        std::size_t waiters = 0;
        std::optional<Key> head;
        std::uint64_t next_sequence = 0;
    };
    View view() const;

private:
    class Registration;
    std::expected<Key, DownloadPacingError> enter(platform::runtime::Instant ready, bool& head);
    void leave(const Key& key);
    std::optional<platform::runtime::Instant> earliest_ready() const;

    mutable std::mutex lock_;
    std::set<Key> waiters_;
    std::optional<Key> head_;
    std::uint64_t next_sequence_ = 1;
    // Woken when the head leaves (its timer fired, or it gave up).
    platform::runtime::Notify release_;
    // Woken when a newcomer becomes the earliest waiter while a head exists.
    platform::runtime::Notify earlier_;
};

}  // namespace korvane::corvat::client
