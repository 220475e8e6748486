// The waiter list behind every async primitive of the runtime: a FIFO of
// suspended coroutines, each completed at most once, either by its primitive
// or by the cancellation of the task that waits.
//
// A wait sits on the packet and DNS paths, once per packet or query, so a
// waiter costs no heap allocation in the steady state: its node holds the
// coroutine's continuation in place (no type-erased function around it), is
// linked into the queue through pointers of its own (no list node), and its
// memory comes from the wake pool, as does the wake's post to the waiting
// task's strand (`detail/wake.hpp`): the waking thread, often another than
// the waiter's, may be the one that lets the node go.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/detail/block_pool.hpp"
#include "platform/runtime/detail/wake.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::platform::runtime::detail {

template <class R>
class WaitQueue;

// One suspended wait. `amount` is the primitive's own datum (permits wanted,
// a deadline tick).
template <class R>
struct Waiter {
    std::uint64_t amount = 0;
    bool queued = false;

    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    virtual ~Waiter() = default;

    // Completes the wait; called at most once, and never after `release`.
    virtual void resume(std::error_code ec, R value) = 0;
    // Lets the continuation go without completing it (see
    // `ending_lost_branches`). Called outside the primitive's mutex: letting
    // go of a coroutine's continuation destroys its frames.
    virtual void release() = 0;

private:
    friend class WaitQueue<R>;
    // The queue's own reference while queued, and the links.
    std::shared_ptr<Waiter> self_;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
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

    bool empty() const { return head_ == nullptr; }
    std::size_t size() const { return size_; }
    const Node& front() const { return head_->self_; }

    void push_back(Node node) {
        Waiter<R>* w = node.get();
        w->queued = true;
        w->prev_ = tail_;
        w->next_ = nullptr;
        if (tail_)
            tail_->next_ = w;
        else
            head_ = w;
        tail_ = w;
        w->self_ = std::move(node);
        ++size_;
    }

    void remove(const Node& node) {
        Waiter<R>* w = node.get();
        if (!w->queued) return;
        w->queued = false;
        if (w->prev_)
            w->prev_->next_ = w->next_;
        else
            head_ = w->next_;
        if (w->next_)
            w->next_->prev_ = w->prev_;
        else
            tail_ = w->prev_;
        w->prev_ = w->next_ = nullptr;
        --size_;
        // `node` may be this very reference: drop it last.
        Node gone = std::move(w->self_);
    }

    // Completes `node` with a value; it must be queued.
    void complete(const Node& node, R value) {
        // `node` may name the reference remove() lets go: hold one of our own.
        Node keep = node;  // NOLINT(performance-unnecessary-copy-initialization): see above
        remove(keep);
        keep->resume(std::error_code{}, std::move(value));
    }

    void wake_front(R value) { complete(head_->self_, std::move(value)); }

    // The smallest `amount` of the waiters, if any wait.
    std::optional<std::uint64_t> smallest_amount() const {
        std::optional<std::uint64_t> out;
        for (const Waiter<R>* w = head_; w; w = w->next_)
            if (!out || w->amount < *out) out = w->amount;
        return out;
    }

    // The `amount` of every waiter, smallest first.
    std::vector<std::uint64_t> amounts() const {
        std::vector<std::uint64_t> out;
        out.reserve(size_);
        for (const Waiter<R>* w = head_; w; w = w->next_)
            out.push_back(w->amount);
        std::ranges::sort(out);
        return out;
    }

    void wake_all(const R& value) {
        while (head_)
            complete(head_->self_, value);
    }

    void wake_all_with_error(std::error_code ec) {
        while (head_) {
            Node keep = head_->self_;
            remove(keep);
            keep->resume(ec, R{});
        }
    }

    // Completes every waiter whose `amount` is at most `limit`, smallest
    // amount first (ties in arrival order).
    void wake_due(std::uint64_t limit, const R& value) {
        std::vector<Node> due;
        for (const Waiter<R>* w = head_; w; w = w->next_)
            if (w->amount <= limit) due.push_back(w->self_);
        std::stable_sort(due.begin(), due.end(), [](const Node& a, const Node& b) { return a->amount < b->amount; });
        for (const Node& n : due)
            complete(n, value);
    }

private:
    Waiter<R>* head_ = nullptr;
    Waiter<R>* tail_ = nullptr;
    std::size_t size_ = 0;
};

// A waiter holding an Asio completion handler: completing it posts the
// handler to the waiting task's executor, from whichever thread completes it.
template <class R, class Handler>
class HandlerWaiter final : public Waiter<R> {
public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

    void resume(std::error_code ec, R value) override {
        auto executor = asio::get_associated_executor(*handler_);
        post_wake(executor, [h = std::move(*handler_), ec, value = std::move(value)]() mutable {
            std::move(h)(ec, std::move(value));
        });
        handler_.reset();
    }

    void release() override { handler_.reset(); }

private:
    std::optional<Handler> handler_;
};

// A node for `handler` from the wake pool: the last reference may be the
// completing thread's.
template <class R, class Handler>
std::shared_ptr<Waiter<R>> make_waiter(Handler handler) {
    return make_pooled_shared<HandlerWaiter<R, Handler>>(std::move(handler));
}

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
        std::unique_lock lock(*site.mutex);
        if (std::optional<R> now = ready()) {
            lock.unlock();
            auto executor = asio::get_associated_executor(handler);
            post_local(executor, [h = std::move(handler), value = std::move(*now)]() mutable {
                std::move(h)(std::error_code{}, std::move(value));
            });
            return;
        }
        std::shared_ptr<Waiter<R>> node = make_waiter<R>(std::move(handler));
        node->amount = amount;
        site.queue->push_back(node);
        if (slot.is_connected()) {
            slot.assign([site, weak = std::weak_ptr<Waiter<R>>(node), on_cancel](asio::cancellation_type) mutable {
                std::shared_ptr<Waiter<R>> n = weak.lock();
                if (!n) return;
                {
                    std::lock_guard guard(*site.mutex);
                    if (!n->queued) return;
                    site.queue->remove(n);
                    on_cancel();
                    if (!ending_lost_branches) {
                        n->resume(asio::error::operation_aborted, R{});
                        return;
                    }
                }
                // Let go after the lock is released: that destroys frames.
                n->release();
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
