#include "platform/runtime/cancellation.hpp"

#include <algorithm>

namespace korvane::platform::runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    cancel_state(state_);
}

void CancellationToken::cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled.load(std::memory_order_relaxed)) return;
        state->cancelled.store(true, std::memory_order_release);
        state->waiters.wake_all(detail::Wake{});
        children.swap(state->children);
    }
    // Children are cancelled outside the parent's lock: locks are only ever
    // taken parent first, one at a time.
    for (auto& weak : children)
        if (auto child = weak.lock()) cancel_state(child);
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

Task<void> CancellationToken::cancelled() const {
    auto state = state_;
    auto parked = detail::park<detail::Wake>(detail::ParkSite<detail::Wake>{state, &state->mutex, &state->waiters},
                                             [&state]() -> std::optional<detail::Wake> {
                                                 if (state->cancelled.load(std::memory_order_relaxed))
                                                     return detail::Wake{};
                                                 return std::nullopt;
                                             });
    co_await std::move(parked);
}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<State>();
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_relaxed)) {
        child->cancelled.store(true, std::memory_order_relaxed);
    } else {
        // Forget children that are gone so a long-lived parent does not grow;
        // pruning only when the list doubled keeps creation cheap on average.
        if (state_->children.size() >= state_->prune_at) {
            std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            state_->prune_at = std::max<std::size_t>(16, 2 * state_->children.size());
        }
        state_->children.push_back(child);
    }
    return CancellationToken(child);
}

}  // namespace korvane::platform::runtime
