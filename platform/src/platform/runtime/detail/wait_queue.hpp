// The waiter list behind every async primitive of the runtime: a FIFO of
// suspended coroutines, each completed at most once, either by its primitive
// or by the cancellation of the task that waits.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::platform::runtime::detail {

template <class R>
class WaitQueue;

// One suspended coroutine. `amount` is the primitive's own datum (permits
// wanted, a deadline tick).
template <class R>
struct Waiter {
    std::move_only_function<void(std::error_code, R)> resume;
    std::uint64_t amount = 0;
    bool queued = false;
    typename std::list<std::shared_ptr<Waiter>>::iterator position;
};

// Every member must be called with the owning primitive's mutex held.
// Completing a waiter only posts its continuation to the waiting task's
// executor, so it never runs foreign code under that mutex.
template <class R>
class WaitQueue {
public:
    using Node = std::shared_ptr<Waiter<R>>;

    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    ~WaitQueue() { wake_all_with_error(asio::error::operation_aborted); }

    bool empty() const { return nodes_.empty(); }
    std::size_t size() const { return nodes_.size(); }
    const Node& front() const { return nodes_.front(); }

    void push_back(Node node) {
        node->queued = true;
        nodes_.push_back(node);
        node->position = std::prev(nodes_.end());
    }

    void remove(const Node& node) {
        if (!node->queued) return;
        node->queued = false;
        nodes_.erase(node->position);
    }

    // Completes `node` with a value; it must be queued.
    void complete(const Node& node, R value) {
        // `node` may name the list entry remove() frees: hold a reference of our own.
        Node keep = node;  // NOLINT(performance-unnecessary-copy-initialization): see above
        remove(keep);
        keep->resume(std::error_code{}, std::move(value));
    }

    void wake_front(R value) { complete(nodes_.front(), std::move(value)); }

    // The smallest `amount` of the waiters, if any wait.
    std::optional<std::uint64_t> smallest_amount() const {
        std::optional<std::uint64_t> out;
        for (const Node& n : nodes_)
            if (!out || n->amount < *out) out = n->amount;
        return out;
    }

    // The `amount` of every waiter, smallest first.
    std::vector<std::uint64_t> amounts() const {
        std::vector<std::uint64_t> out;
        out.reserve(nodes_.size());
        for (const Node& n : nodes_)
            out.push_back(n->amount);
        std::ranges::sort(out);
        return out;
    }

    void wake_all(const R& value) {
        while (!nodes_.empty())
            complete(nodes_.front(), value);
    }

    void wake_all_with_error(std::error_code ec) {
        while (!nodes_.empty()) {
            Node keep = nodes_.front();
            remove(keep);
            keep->resume(ec, R{});
        }
    }

    // Completes every waiter whose `amount` is at most `limit`, smallest
    // amount first (ties in arrival order).
    void wake_due(std::uint64_t limit, const R& value) {
        std::vector<Node> due;
        for (const Node& n : nodes_)
            if (n->amount <= limit) due.push_back(n);
        std::stable_sort(due.begin(), due.end(), [](const Node& a, const Node& b) { return a->amount < b->amount; });
        for (const Node& n : due)
            complete(n, value);
    }

private:
    std::list<Node> nodes_;
};

// True while a select ends its losing branches: their cancellation handlers
// run inside that call, on the select's strand. A waiter cancelled then is
// not resumed with `operation_aborted` but let go: dropping its continuation
// destroys the waiting task's frames on its executor, running their
// destructors and no catch block, so a loser costs no thrown exception.
inline thread_local bool ending_lost_branches = false;

// Marks the calling thread as ending a select's losing branches until it
// goes out of scope.
class EndingLostBranches {
public:
    EndingLostBranches() : outer_(std::exchange(ending_lost_branches, true)) {}
    EndingLostBranches(const EndingLostBranches&) = delete;
    EndingLostBranches& operator=(const EndingLostBranches&) = delete;
    ~EndingLostBranches() { ending_lost_branches = outer_; }

private:
    bool outer_;
};

// What a primitive hands to `park`: its mutex, its queue and a keep-alive
// owner so a late cancellation never touches freed state.
template <class R>
struct ParkSite {
    std::shared_ptr<void> owner;
    std::mutex* mutex;
    WaitQueue<R>* queue;
};

// Suspends the calling coroutine until its waiter is completed. Under the
// primitive's mutex, `ready()` runs first: a value it returns completes the
// wait at once (the lock is never dropped between the check and the enqueue,
// so no wake can be missed). `on_cancel()` runs under the mutex after a
// cancelled waiter left the queue, for primitives whose later waiters may now
// proceed. A cancelled wait throws `operation_aborted` into the coroutine,
// unless the cancellation ends a select's losing branch: then the waiting
// task's frames are destroyed instead (see `ending_lost_branches`).
template <class R, class Ready, class OnCancel>
asio::awaitable<R> park(ParkSite<R> site, Ready ready, OnCancel on_cancel, std::uint64_t amount = 0) {
    auto initiate = [site, ready = std::move(ready), on_cancel = std::move(on_cancel), amount](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto resume = [h = std::move(handler), executor](std::error_code ec, R value) mutable {
            asio::post(executor,
                       [h = std::move(h), ec, value = std::move(value)]() mutable { h(ec, std::move(value)); });
        };
        std::unique_lock lock(*site.mutex);
        if (std::optional<R> now = ready()) {
            lock.unlock();
            resume(std::error_code{}, std::move(*now));
            return;
        }
        auto node = std::make_shared<Waiter<R>>();
        node->resume = std::move(resume);
        node->amount = amount;
        site.queue->push_back(node);
        if (slot.is_connected()) {
            slot.assign([site, weak = std::weak_ptr<Waiter<R>>(node), on_cancel](asio::cancellation_type) mutable {
                std::shared_ptr<Waiter<R>> n = weak.lock();
                if (!n) return;
                // Destroyed after the lock is released: letting go of a
                // continuation posts the destruction of its frames.
                std::move_only_function<void(std::error_code, R)> dropped;
                std::lock_guard guard(*site.mutex);
                if (!n->queued) return;
                site.queue->remove(n);
                on_cancel();
                if (ending_lost_branches)
                    dropped = std::move(n->resume);
                else
                    n->resume(asio::error::operation_aborted, R{});
            });
        }
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, R)>(std::move(initiate),
                                                                                          asio::use_awaitable);
}

template <class R, class Ready>
asio::awaitable<R> park(ParkSite<R> site, Ready ready) {
    return park<R>(std::move(site), std::move(ready), [] {});
}

}  // namespace korvane::platform::runtime::detail
