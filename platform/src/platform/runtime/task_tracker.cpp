/*
 * Counts live tokens in a state shared by the tracker, its tokens and its waits. Dropping a token
 * and closing both recheck `done()` under the mutex and wake every waiter once it holds.
 */
#include "platform/runtime/task_tracker.hpp"

namespace korvane::platform::runtime {

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

TaskTracker::Token::~Token() {
    // A token without a state was not counted, so it must not lower the count.
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->tracked;
    if (state_->done()) state_->waiters.wake_all(detail::Wake{});
}

TaskTracker::Token TaskTracker::token() const {
    std::lock_guard lock(state_->mutex);
    ++state_->tracked;
    return Token(state_);
}

void TaskTracker::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    if (state_->done()) state_->waiters.wake_all(detail::Wake{});
}

bool TaskTracker::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t TaskTracker::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->tracked;
}

Task<void> TaskTracker::wait() const {
    // The coroutine's own reference keeps the mutex and queue alive if the tracker goes during the
    // wait.
    auto state = state_;
    auto parked = detail::park<detail::Wake>(detail::ParkSite<detail::Wake>{state, &state->mutex, &state->waiters},
                                             [&state]() -> std::optional<detail::Wake> {
                                                 if (state->done()) return detail::Wake{};
                                                 return std::nullopt;
                                             });
    co_await std::move(parked);
    // A stop requested by the time the wait resumes still throws, even if `done()` held.
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (detail::stop_requested(cancel_state)) detail::throw_cancelled();
}

}  // namespace korvane::platform::runtime
