#include "tcpip/tcp/stack_tcp_stream.hpp"

#include <mutex>
#include <string>
#include <type_traits>

namespace korvane::tcpip::tcp {
namespace {

namespace runtime = platform::runtime;

// Polls until ready, waiting between polls for the waker the poll stored.
// The stream's notifier for this kind of wait serves every wait of every
// call: a wake-up left over from an earlier poll only makes the loop poll
// once more. Each round asks first without a waker, so a poll that is
// ready (most of a bulk writer's are) builds none: a waker is a function
// object on the heap holding a counted handle of the notifier.
template <typename Poll>
auto until_ready(Poll poll, runtime::Notify woken)
    -> runtime::Task<typename std::invoke_result_t<Poll&, Waker>::value_type> {
    for (;;) {
        if (auto ready = poll(Waker{})) {
            co_return std::move(*ready);
        }
        if (auto ready = poll([woken]() mutable { woken.notify_one(); })) {
            co_return std::move(*ready);
        }
        co_await woken.notified();
    }
}

// Stores the waker of a pending poll; an empty one (a poll that only asks)
// leaves the stored waker as it was, so asking never wakes a waiter.
Waker store_waker(Waker& slot, Waker fresh) {
    return fresh ? replace_waker(slot, std::move(fresh)) : Waker{};
}

}  // namespace

// Lets go of the stream's control block. With `abort`, a write half that has
// not closed asks for a reset; otherwise an open one asks for a graceful
// close. An open read half asks to close either way.
void release_stream(StackTcpStream& stream, bool abort) {
    if (!stream.control_) {
        return;
    }
    StreamControlBlock& cb = *stream.control_;
    {
        std::lock_guard lock(cb.lock);
        if (abort && cb.write_half != HalfState::Closed) {
            cb.write_half = HalfState::AbortRequested;
        } else if (!abort && cb.write_half == HalfState::Open) {
            cb.write_half = HalfState::CloseRequested;
        }
        if (cb.read_half == HalfState::Open) {
            cb.read_half = HalfState::CloseRequested;
        }
        // Nobody waits on a released stream.
        cb.reader = nullptr;
        cb.writer = nullptr;
    }
    stream.notifier_.notify_one();
    stream.control_.reset();
}

StackTcpStream& StackTcpStream::operator=(StackTcpStream&& other) noexcept {
    if (this != &other) {
        drop_tcp_stream(*this);
        control_ = std::move(other.control_);
        notifier_ = std::move(other.notifier_);
        read_woken_ = std::move(other.read_woken_);
        write_woken_ = std::move(other.write_woken_);
        shutdown_woken_ = std::move(other.shutdown_woken_);
    }
    return *this;
}

StackTcpStream::~StackTcpStream() {
    drop_tcp_stream(*this);
}

std::optional<std::size_t> poll_read_tcp_stream(StackTcpStream& stream, std::span<std::uint8_t> destination,
                                                Waker waker) {
    if (!stream.control_) {
        return 0;
    }
    StreamControlBlock& cb = *stream.control_;
    Waker replaced;
    std::optional<std::size_t> outcome;
    {
        std::lock_guard lock(cb.lock);
        if (!cb.read_buffer.is_empty()) {
            std::size_t copied = 0;
            while (copied < destination.size() && !cb.read_buffer.is_empty()) {
                copied += cb.read_buffer.take_contiguous(destination.size() - copied, [&](auto run) {
                    std::copy(run.begin(), run.end(), destination.begin() + static_cast<std::ptrdiff_t>(copied));
                    return run.size();
                });
            }
            outcome = copied;
        } else if (cb.read_half != HalfState::Open) {
            // Closed, or released by this stream's owner: nothing more comes.
            outcome = 0;
        } else {
            replaced = store_waker(cb.reader, std::move(waker));
        }
    }
    wake(replaced);
    if (outcome && *outcome > 0) {
        stream.notifier_.notify_one();
    }
    return outcome;
}

std::optional<std::expected<std::size_t, StackIoError>> poll_write_tcp_stream(StackTcpStream& stream,
                                                                              std::span<const std::uint8_t> bytes,
                                                                              Waker waker) {
    const auto broken = [] { return std::unexpected(StackIoError::broken_pipe(std::string(kStreamWriteClosed))); };
    if (!stream.control_) {
        return broken();
    }
    StreamControlBlock& cb = *stream.control_;
    Waker replaced;
    std::optional<std::expected<std::size_t, StackIoError>> outcome;
    {
        std::lock_guard lock(cb.lock);
        if (cb.write_half != HalfState::Open) {
            outcome = broken();
        } else if (cb.write_buffer.is_full()) {
            replaced = store_waker(cb.writer, std::move(waker));
        } else {
            outcome = cb.write_buffer.push_slice(bytes);
        }
    }
    wake(replaced);
    if (outcome && outcome->has_value() && **outcome > 0) {
        stream.notifier_.notify_one();
    }
    return outcome;
}

bool poll_shutdown_tcp_stream(StackTcpStream& stream, Waker waker) {
    if (!stream.control_) {
        return true;
    }
    StreamControlBlock& cb = *stream.control_;
    Waker replaced;
    {
        std::lock_guard lock(cb.lock);
        if (cb.write_half == HalfState::Closed) {
            return true;
        }
        if (cb.write_half == HalfState::Open) {
            cb.write_half = HalfState::CloseRequested;
        }
        replaced = store_waker(cb.writer, std::move(waker));
    }
    wake(replaced);
    stream.notifier_.notify_one();
    return false;
}

void close_tcp_stream_on_drop(StackTcpStream&& stream) {
    release_stream(stream, true);
}

void drop_tcp_stream(StackTcpStream& stream) {
    release_stream(stream, false);
}

runtime::Task<std::size_t> StackTcpStream::read(std::span<std::uint8_t> destination) {
    return until_ready(
        [this, destination](Waker waker) { return poll_read_tcp_stream(*this, destination, std::move(waker)); },
        read_woken_);
}

runtime::Task<std::expected<std::size_t, StackIoError>> StackTcpStream::write(std::span<const std::uint8_t> bytes) {
    return until_ready([this, bytes](Waker waker) { return poll_write_tcp_stream(*this, bytes, std::move(waker)); },
                       write_woken_);
}

runtime::Task<void> StackTcpStream::shutdown() {
    auto closed = until_ready(
        [this](Waker waker) {
            return poll_shutdown_tcp_stream(*this, std::move(waker)) ? std::optional(true) : std::nullopt;
        },
        shutdown_woken_);
    co_await std::move(closed);
}

}  // namespace korvane::tcpip::tcp
