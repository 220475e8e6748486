// A channel for exactly one value, typically a reply to a request sent to
// another task. Dropping the sender unsent ends the wait with `closed`.
#pragma once

#include "platform/runtime/channel_error.hpp"
#include "platform/runtime/detail/once_cell.hpp"
#include "platform/runtime/detail/wait_source.hpp"
#include "platform/runtime/task.hpp"

#include <expected>
#include <memory>
#include <utility>

namespace korvane::platform::runtime::oneshot {

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::OnceCell<T>> cell) : cell_(std::move(cell)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Fails, returning the value, when the receiver is gone.
    std::expected<void, T> send(T value) && {
        auto cell = std::move(cell_);
        if (auto back = cell->set(std::move(value))) return std::unexpected(std::move(*back));
        return {};
    }

    bool is_closed() const { return !cell_ || cell_->reader_gone(); }

private:
    void drop() {
        if (cell_) cell_->close();
        cell_.reset();
    }
    std::shared_ptr<detail::OnceCell<T>> cell_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::OnceCell<T>> cell) : cell_(std::move(cell)) {}
    Receiver(Receiver&&) noexcept = default;
    // The receiver assigned over is gone: its sender must see that.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            cell_ = std::move(other.cell_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    Task<std::expected<T, RecvError>> receive() {
        auto cell = cell_;
        std::optional<T> out = co_await cell->take();
        if (!out) co_return std::unexpected(RecvError::closed);
        co_return std::move(*out);
    }

    std::expected<T, TryRecvError> try_receive() {
        std::optional<T> out;
        switch (cell_->try_take(out)) {
            case detail::OnceCell<T>::Poll::value: return std::move(*out);
            case detail::OnceCell<T>::Poll::empty: return std::unexpected(TryRecvError::empty);
            case detail::OnceCell<T>::Poll::closed: break;
        }
        return std::unexpected(TryRecvError::closed);
    }

    // As a source of `first_of`: fires once the value is there or the
    // sender went without one. It takes nothing: `try_receive` then does.
    using ReadySource =
        detail::QueueSource<detail::Wake, typename detail::OnceCell<T>::Settled, detail::NothingToGiveBack>;
    ReadySource ready_source() const {
        return ReadySource(cell_->park_site(), typename detail::OnceCell<T>::Settled{cell_.get()}, {});
    }

private:
    void drop() {
        if (cell_) cell_->reader_dropped();
        cell_.reset();
    }
    std::shared_ptr<detail::OnceCell<T>> cell_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto cell = std::make_shared<detail::OnceCell<T>>();
    return {Sender<T>(cell), Receiver<T>(cell)};
}

}  // namespace korvane::platform::runtime::oneshot
