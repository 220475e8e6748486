// A cancellation token: one side asks work to stop, the work checks the token
// or awaits `cancelled()`. Cancelling a token cancels every child token made
// from it (and theirs), never its parent. Copies share one token.
#pragma once

#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/task.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace korvane::platform::runtime {

class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled (at once if it already is).
    Task<void> cancelled() const;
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
