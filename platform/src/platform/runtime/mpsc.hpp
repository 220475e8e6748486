// Multi-producer, single-consumer channels: the way work travels between
// tasks. The bounded channel holds at most `capacity` items; a sender waits
// for room (first come, first served), fails fast with `try_send`, or
// reserves a slot first (waiting or not, or as a `first_of` source beside
// other waits) and fills it later. The unbounded channel never waits. Items
// are received in the order they were sent.
#pragma once

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/detail/cancel_check.hpp"
#include "platform/runtime/detail/ring_queue.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace korvane::platform::runtime::mpsc {

namespace detail {

template <class T>
struct Core {
    std::mutex mutex;
    runtime::detail::RingQueue<T> items;
    std::size_t senders = 1;
    bool receiver_closed = false;
    runtime::detail::WaitQueue<runtime::detail::Wake> receiver_waiting;
    // Free slots of a bounded channel; unset when unbounded.
    std::optional<Semaphore> slots;
    std::size_t capacity = 0;

    // Hands the item back when the receiver is gone.
    std::optional<T> push(T item) {
        std::lock_guard lock(mutex);
        if (receiver_closed) return std::optional<T>(std::move(item));
        items.push_back(std::move(item));
        if (!receiver_waiting.empty()) receiver_waiting.wake_front(runtime::detail::Wake{});
        return std::nullopt;
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }

    void drop_sender() {
        std::lock_guard lock(mutex);
        if (--senders == 0) receiver_waiting.wake_all(runtime::detail::Wake{});
    }

    void close_receiver() {
        std::lock_guard lock(mutex);
        receiver_closed = true;
        if (slots) slots->close();
    }
};

template <class T>
class SenderBase {
public:
    explicit SenderBase(std::shared_ptr<Core<T>> core) : core_(std::move(core)) {}
    SenderBase(const SenderBase& other) : core_(other.core_) { core_->add_sender(); }
    SenderBase(SenderBase&& other) noexcept : core_(std::move(other.core_)) {}
    SenderBase& operator=(SenderBase other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~SenderBase() {
        if (core_) core_->drop_sender();
    }

    // The receiver is gone or closed.
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->receiver_closed;
    }

    bool same_channel(const SenderBase& other) const { return core_ == other.core_; }

protected:
    std::shared_ptr<Core<T>> core_;
};

}  // namespace detail

// One reserved slot of a bounded channel. Sending through it never waits;
// dropping it unused gives the slot back.
template <class T>
class Permit {
public:
    Permit(std::shared_ptr<detail::Core<T>> core, SemaphorePermit slot)
        : core_(std::move(core)), slot_(std::move(slot)) {}

    // Fails, handing the value back, when the receiver went away meanwhile.
    std::expected<void, SendError<T>> send(T value) && {
        auto core = std::move(core_);
        if (auto back = core->push(std::move(value))) return std::unexpected(SendError<T>{std::move(*back)});
        // The slot is now held by the item until the receiver takes it.
        slot_.forget();
        return {};
    }

private:
    std::shared_ptr<detail::Core<T>> core_;
    SemaphorePermit slot_;
};

template <class T>
class Sender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    // Waits for room; fails, handing the value back, when the receiver is gone.
    Task<std::expected<void, SendError<T>>> send(T value) {
        auto reserved = co_await reserve();
        if (!reserved) co_return std::unexpected(SendError<T>{std::move(value)});
        co_return std::move(*reserved).send(std::move(value));
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        auto permit = try_reserve();
        if (!permit) return std::unexpected(TrySendError<T>{permit.error().kind, std::move(value)});
        auto sent = std::move(*permit).send(std::move(value));
        if (!sent)
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(sent.error().value)});
        return {};
    }

    // Holds a free slot for a later `Permit::send` without waiting: full when
    // no slot is free or senders are already waiting for one, closed when the
    // receiver is gone.
    std::expected<Permit<T>, TrySendError<std::monostate>> try_reserve() {
        auto slot = this->core_->slots->try_acquire();
        if (!slot) {
            auto kind = slot.error() == TryAcquireError::closed ? TrySendError<std::monostate>::Kind::closed
                                                                : TrySendError<std::monostate>::Kind::full;
            return std::unexpected(TrySendError<std::monostate>{kind, {}});
        }
        return Permit<T>(this->core_, std::move(*slot));
    }

    // Waits for a free slot and holds it for a later `Permit::send`.
    Task<std::expected<Permit<T>, SendError<std::monostate>>> reserve() {
        auto core = this->core_;
        auto slot = co_await core->slots->acquire();
        if (!slot) co_return std::unexpected(SendError<std::monostate>{});
        co_return Permit<T>(core, std::move(*slot));
    }

    using Reserved = std::optional<std::expected<Permit<T>, SendError<std::monostate>>>;
    // `reserve()` as a source of `first_of`: a slot taken in turn with the
    // senders waiting for one; when it wins, the permit (or the closed
    // error) is left in `out`, and a slot taken by a source that lost goes
    // back to the channel.
    struct DeliverPermit {
        std::shared_ptr<detail::Core<T>> core;
        Reserved* out;
        void operator()(std::expected<SemaphorePermit, AcquireError> slot) const {
            if (!slot)
                out->emplace(std::unexpected(SendError<std::monostate>{}));
            else
                out->emplace(Permit<T>(core, std::move(*slot)));
        }
    };
    using ReserveSource = runtime::detail::PermitSource<DeliverPermit>;
    ReserveSource reserve_source(Reserved* out) const {
        return this->core_->slots->permit_source_with(DeliverPermit{this->core_, out});
    }

    std::size_t capacity() const { return this->core_->capacity; }
    // Slots free right now.
    std::size_t free_slots() const { return this->core_->slots->available_permits(); }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
    using detail::SenderBase<T>::SenderBase;

    std::expected<void, SendError<T>> send(T value) {
        if (auto back = this->core_->push(std::move(value))) return std::unexpected(SendError<T>{std::move(*back)});
        return {};
    }
};

template <class T>
class Receiver {
    // An item to take, or nothing more to come.
    struct Ready {
        detail::Core<T>* core;
        std::optional<runtime::detail::Wake> operator()() const {
            if (!core->items.empty() || core->senders == 0 || core->receiver_closed) return runtime::detail::Wake{};
            return std::nullopt;
        }
    };

public:
    explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The next item; nullopt once every sender is gone (or the channel was
    // closed) and nothing is left. A cancelled receive takes no item.
    Task<std::optional<T>> receive() {
        auto core = core_;
        for (;;) {
            auto polled = try_receive();
            if (polled) co_return std::move(*polled);
            if (polled.error() == TryRecvError::closed) co_return std::nullopt;
            auto parked = runtime::detail::park<runtime::detail::Wake>(
                runtime::detail::ParkSite<runtime::detail::Wake>{core, &core->mutex, &core->receiver_waiting},
                [&core]() -> std::optional<runtime::detail::Wake> {
                    if (!core->items.empty() || core->senders == 0 || core->receiver_closed)
                        return runtime::detail::Wake{};
                    return std::nullopt;
                });
            co_await std::move(parked);
            auto cancel_state = co_await asio::this_coro::cancellation_state;
            if (runtime::detail::stop_requested(cancel_state)) runtime::detail::throw_cancelled();
        }
    }

    std::expected<T, TryRecvError> try_receive() {
        std::unique_lock lock(core_->mutex);
        if (core_->items.empty()) {
            bool closed = core_->senders == 0 || core_->receiver_closed;
            return std::unexpected(closed ? TryRecvError::closed : TryRecvError::empty);
        }
        T item = std::move(core_->items.front());
        core_->items.pop_front();
        lock.unlock();
        if (core_->slots) core_->slots->add_permits(1);
        return item;
    }

    // As a source of `first_of`: fires once an item waits or no more can
    // come. It takes nothing: the receiver then takes the item with
    // `try_receive`, so an item never goes with a source that lost.
    using ReadySource = runtime::detail::QueueSource<runtime::detail::Wake, Ready, runtime::detail::NothingToGiveBack>;
    ReadySource ready_source() const {
        return ReadySource(
            runtime::detail::ParkSite<runtime::detail::Wake>{core_, &core_->mutex, &core_->receiver_waiting},
            Ready{core_.get()}, {});
    }

    // Refuses further sends; items already queued can still be received.
    void close() { core_->close_receiver(); }

    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.size();
    }

private:
    void drop() {
        if (!core_) return;
        core_->close_receiver();
        runtime::detail::RingQueue<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            dropped.swap(core_->items);
        }
        core_.reset();
    }
    std::shared_ptr<detail::Core<T>> core_;
};

// A bounded channel; `capacity` is at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto core = std::make_shared<detail::Core<T>>();
    core->capacity = capacity == 0 ? 1 : capacity;
    core->slots.emplace(core->capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto core = std::make_shared<detail::Core<T>>();
    return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace korvane::platform::runtime::mpsc
