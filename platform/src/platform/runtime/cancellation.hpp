// A cancellation token: one side asks work to stop, the work checks the token
// or awaits `cancelled()`. Cancelling a token cancels every child token made
// from it (and theirs), never its parent. Copies share one token.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane::platform::runtime {

class CancellationToken {
    struct State;
    struct Ready {
        State* state;
        std::optional<detail::Wake> operator()() const;
    };
    using Source = detail::QueueSource<detail::Wake, Ready, detail::NothingToGiveBack>;

public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled (at once if it already is).
    Task<void> cancelled() const;
    // The same wait as a source of `first_of`.
    Source cancelled_source() const {
        State* state = state_.get();
        return Source(detail::ParkSite<detail::Wake>{state_, &state->mutex, &state->waiters}, Ready{state}, {});
    }
    // A token cancelled with this one, or on its own.
    CancellationToken child_token() const;

private:
    struct State {
        std::mutex mutex;
        // Set once, under `mutex` (with the waiters woken); read without it
        // by `is_cancelled`, which a packet loop asks for every packet.
        std::atomic<bool> cancelled{false};
        detail::WaitQueue<detail::Wake> waiters;
        std::vector<std::weak_ptr<State>> children;
        std::size_t prune_at = 16;
    };
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static void cancel_state(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

inline std::optional<detail::Wake> CancellationToken::Ready::operator()() const {
    if (state->cancelled.load(std::memory_order_relaxed)) return detail::Wake{};
    return std::nullopt;
}

// Cancels its token when dropped, so a scope's exit stops the work it began.
class CancelOnDrop {
public:
    explicit CancelOnDrop(CancellationToken token) : token_(std::move(token)) {}
    CancelOnDrop(const CancelOnDrop&) = delete;
    CancelOnDrop& operator=(const CancelOnDrop&) = delete;
    ~CancelOnDrop() { token_.cancel(); }
    const CancellationToken& token() const { return token_; }

private:
    CancellationToken token_;
};

}  // namespace korvane::platform::runtime
