// The pieces `first_of` waits with: the state one wait shares between its
// sources (`FirstOfCore`), and the source of a runtime primitive, which
// parks a node of that state directly in the primitive's waiter list.
// A source is armed once, in argument order, and disarmed once; a source
// that fired but did not win hands back what it took.
#pragma once

#include "platform/runtime/detail/recycled_callback.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvane::platform::runtime::detail {

// What one `first_of` wait shares with its sources' nodes, which may fire
// from any thread (under their primitive's mutex, taken before this one's):
// the continuation parked here is run, and its block given back, by the
// thread that fires, so it lives in the wake pool.
class FirstOfCore {
public:
    FirstOfCore() = default;
    FirstOfCore(const FirstOfCore&) = delete;
    FirstOfCore& operator=(const FirstOfCore&) = delete;
    virtual ~FirstOfCore() = default;

    // Source `index` fired: the first fire (or cancellation) resumes the
    // waiting coroutine.
    void fire(std::size_t index) {
        PooledCallback go;
        {
            std::lock_guard lock(mutex_);
            fired_ |= std::uint64_t{1} << index;
            if (decided_) return;
            decided_ = true;
            go = std::move(resume_);
        }
        if (go) go();
    }

    // The caller's cancellation: resumes it unless a source came first.
    // `drop` lets the continuation go instead (a select's losing branch).
    void cancel(bool drop) {
        PooledCallback go;
        {
            std::lock_guard lock(mutex_);
            if (decided_) return;
            decided_ = true;
            cancelled_ = true;
            go = std::move(resume_);
        }
        if (!go) return;
        if (drop)
            go.reset();
        else
            go();
    }

    // Parks the continuation; when the wait was decided meanwhile it is
    // left to the caller, who runs it at once.
    bool park(PooledCallback& resume) {
        std::lock_guard lock(mutex_);
        if (decided_) return false;
        resume_ = std::move(resume);
        return true;
    }

    bool decided() const {
        std::lock_guard lock(mutex_);
        return decided_;
    }
    bool cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    mutable std::mutex mutex_;
    std::uint64_t fired_ = 0;
    bool decided_ = false;
    bool cancelled_ = false;
    PooledCallback resume_;
};

// What a source is armed with.
struct WaitArm {
    std::shared_ptr<FirstOfCore> core;  // the owner of the sources
    std::size_t index;
    const asio::any_io_executor& executor;
};

// A node of a `first_of` wait in a primitive's waiter list.
template <class R>
class GroupWaiter final : public Waiter<R> {
public:
    void resume(std::error_code, R value) override {
        value_.emplace(std::move(value));
        core_->fire(index_);
    }
    void release() override {}

    void bind(FirstOfCore* core, std::size_t index) {
        core_ = core;
        index_ = index;
    }
    // Parked at some point (and then, until disarmed, maybe still queued).
    bool bound() const { return core_ != nullptr; }
    std::optional<R>& value() { return value_; }

private:
    FirstOfCore* core_ = nullptr;
    std::size_t index_ = 0;
    std::optional<R> value_;
};

// The source of a runtime primitive. Under the primitive's mutex `ready()`
// looks first (a value completes the wait at once, nothing parked);
// otherwise the node joins the queue and the primitive completes it as it
// would a parked task. A source that fired and lost gets its value back
// through `give_back` (a stored wake-up passed on, say), outside the lock.
template <class R, class Ready, class GiveBack>
class QueueSource {
public:
    QueueSource(ParkSite<R> site, Ready ready, GiveBack give_back, std::uint64_t amount = 0)
        : site_(std::move(site)), ready_(std::move(ready)), give_back_(std::move(give_back)) {
        node_.amount = amount;
    }
    QueueSource(QueueSource&& other) noexcept
        : site_(std::move(other.site_)), ready_(std::move(other.ready_)), give_back_(std::move(other.give_back_)) {
        node_.amount = other.node_.amount;
    }
    QueueSource(const QueueSource&) = delete;
    QueueSource& operator=(const QueueSource&) = delete;

    // True when ready at once.
    bool arm(const WaitArm& arm) {
        std::lock_guard lock(*site_.mutex);
        if (std::optional<R> now = ready_()) {
            node_.value().emplace(std::move(*now));
            return true;
        }
        node_.bind(arm.core.get(), arm.index);
        // The queue's reference keeps the wait's state alive.
        site_.queue->push_back(std::shared_ptr<Waiter<R>>(arm.core, &node_));
        return false;
    }

    // Afterwards the source never fires.
    void disarm() {
        if (!node_.bound()) return;
        std::lock_guard lock(*site_.mutex);
        if (node_.queued) site_.queue->remove(std::shared_ptr<Waiter<R>>(std::shared_ptr<Waiter<R>>(), &node_));
    }

    // After `disarm`.
    bool fired() { return node_.value().has_value(); }
    void won() {}
    void give_back() {
        if (std::optional<R>& value = node_.value()) give_back_(*value);
    }

private:
    ParkSite<R> site_;
    Ready ready_;
    GiveBack give_back_;
    GroupWaiter<R> node_;
};

struct NothingToGiveBack {
    template <class R>
    void operator()(const R&) const {}
};

}  // namespace korvane::platform::runtime::detail
