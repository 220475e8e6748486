/*
 * Moves DNS-over-TCP bytes through two kinds of stream, one in a user-space stack and one on a
 * kernel socket, behind a shared interface. Each transfer has a form that waits in a coroutine and
 * a try form that gives nullopt where it would wait; failures of either stream become an IoError,
 * while an aborted socket operation ends the task instead. The read buffer sits on top: its reads
 * refill from the stream only when nothing is held, so bytes leave in stream order. Writes pass
 * through it unbuffered.
 */
#include "mesh_vpn/userspace_gateway/home_dns/tcp/dns_stream.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/runtime/detail/cancel_check.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace rt = platform::runtime;

namespace {

// Only a broken pipe keeps a code that callers can compare; any other kind is carried over as its
// message text.
IoError from_stack(const tcpip::tcp::StackIoError& error) {
    if (error.kind() == tcpip::stack_error::StackIoErrorKind::BrokenPipe)
        return IoError{std::make_error_code(std::errc::broken_pipe), {}};
    return IoError::invalid(error.message());
}

// An aborted operation is the cancellation of the waiting task, not an
// I/O error of the stream.
IoError from_asio(const std::error_code& error) {
    if (error == asio::error::operation_aborted) rt::detail::throw_cancelled();
    return IoError{error, {}};
}

// Fires once the socket is readable: its wait sits in the reactor, its
// completion runs on the waiting task's executor and holds the wait's
// state, so the source outlives a wait it lost. A lost wait is cancelled;
// readiness is not taken by the wait, so nothing is lost either way.
class SocketReadableSource {
public:
    explicit SocketReadableSource(asio::ip::tcp::socket& socket) : socket_(&socket) {}
    // Takes over the socket pointer alone, with a fresh signal and cleared flags. Move a source
    // only before `arm`: the pending completion holds this object's address and would not follow
    // the move.
    SocketReadableSource(SocketReadableSource&& other) noexcept : socket_(other.socket_) {}
    SocketReadableSource(const SocketReadableSource&) = delete;
    SocketReadableSource& operator=(const SocketReadableSource&) = delete;

    // False even for a socket that is readable already: Asio does not run a handler from inside
    // the call that starts the wait, so readiness is reported later, through the completion.
    bool arm(const rt::detail::WaitArm& arm) {
        armed_ = true;
        // The slot lets `disarm` cancel this one wait and leave other operations on the socket
        // alone. The flags are plain bools, so the completion, `disarm` and `fired` must not run
        // at the same time.
        socket_->async_wait(
            asio::socket_base::wait_read,
            asio::bind_cancellation_slot(signal_.slot(),
                                         asio::bind_executor(arm.executor, Completion{arm.core, this, arm.index})));
        return false;
    }
    void disarm() {
        // Emits only while a wait is outstanding. The completion still runs afterwards, with
        // operation_aborted.
        if (armed_ && !completed_) signal_.emit(asio::cancellation_type::terminal);
    }
    bool fired() const { return fired_; }
    void won() {}
    void give_back() {}

private:
    struct Completion {
        // Keeps the wait's state alive until the completion has run; `source` is a bare pointer
        // and depends on that.
        std::shared_ptr<rt::detail::FirstOfCore> core;
        SocketReadableSource* source;
        std::size_t index;
        void operator()(const std::error_code& error) const {
            // Set on an aborted wait too, before the early return, so a later `disarm` has nothing
            // left to cancel.
            source->completed_ = true;
            // Any other error is the read's to report.
            if (error == asio::error::operation_aborted) return;
            // Set before `fire`, so that whoever it wakes already sees `fired()` true.
            source->fired_ = true;
            core->fire(index);
        }
    };

    asio::ip::tcp::socket* socket_;
    asio::cancellation_signal signal_;
    bool armed_ = false;
    bool completed_ = false;
    bool fired_ = false;
};

}  // namespace

IoError home_dns_stream_ended() {
    return IoError{asio::error::make_error_code(asio::error::eof), {}};
}

// Matches exactly what `home_dns_stream_ended` builds: an eof code that also carries a cause is
// not counted as this ending.
bool is_home_dns_stream_end(const IoError& error) {
    return !error.cause && error.code == asio::error::make_error_code(asio::error::eof);
}

// Stops at the first short write, because bytes of `second` sent before `first` is whole would be
// out of order. With 2 and 40 bytes: 1 taken of the first gives 1; 2 and then 30 gives 32; 2 and
// then a second write that would wait gives 2.
std::optional<std::expected<std::size_t, IoError>> HomeDnsStream::try_write_both(std::span<const std::uint8_t> first,
                                                                                 std::span<const std::uint8_t> second) {
    std::optional<std::expected<std::size_t, IoError>> taken = try_write_some(first);
    if (!taken || !*taken || **taken < first.size() || second.empty()) return taken;
    std::optional<std::expected<std::size_t, IoError>> rest = try_write_some(second);
    // What the first write took stands whatever the second gives.
    if (!rest || !*rest) return first.size();
    return first.size() + **rest;
}

// ---- The stack's stream -------------------------------------------------------

rt::Task<std::expected<std::size_t, IoError>> StackTcpDnsStream::read_some(std::span<std::uint8_t> destination) {
    co_return co_await stream_.read(destination);
}

rt::Task<std::expected<std::size_t, IoError>> StackTcpDnsStream::write_some(std::span<const std::uint8_t> bytes) {
    std::expected<std::size_t, tcpip::tcp::StackIoError> taken = co_await stream_.write(bytes);
    if (!taken) co_return std::unexpected(from_stack(taken.error()));
    co_return *taken;
}

std::optional<std::expected<std::size_t, IoError>> StackTcpDnsStream::try_read_some(
    std::span<std::uint8_t> destination) {
    // This poll yields a count or nothing, so no error comes from here. The callback does nothing,
    // so after nullopt the caller arranges its own wait.
    std::optional<std::size_t> got = tcpip::tcp::poll_read_tcp_stream(stream_, destination, [] {});
    if (!got) return std::nullopt;
    return *got;
}

std::optional<std::expected<std::size_t, IoError>> StackTcpDnsStream::try_write_some(
    std::span<const std::uint8_t> bytes) {
    auto taken = tcpip::tcp::poll_write_tcp_stream(stream_, bytes, [] {});
    if (!taken) return std::nullopt;
    // Two layers to unwrap: no value means it would wait, and a value may still be the stack's
    // error.
    if (!*taken) return std::unexpected(from_stack(taken->error()));
    return **taken;
}

rt::Task<std::expected<void, IoError>> StackTcpDnsStream::flush() {
    co_return std::expected<void, IoError>{};
}

// ---- A host socket --------------------------------------------------------------

rt::Task<std::expected<std::size_t, IoError>> AsioTcpDnsStream::read_some(std::span<std::uint8_t> destination) {
    std::error_code error;
    // Failures land in `error` rather than being thrown, so they can be sorted below.
    const std::size_t got = co_await socket_.async_read_some(asio::buffer(destination.data(), destination.size()),
                                                             asio::redirect_error(asio::use_awaitable, error));
    // Asio reports an orderly close as an error, while this interface reports it as 0 bytes;
    // tested before the general case, which would turn it into a failure.
    if (error == asio::error::eof) co_return 0;
    if (error) co_return std::unexpected(from_asio(error));
    co_return got;
}

rt::Task<std::expected<std::size_t, IoError>> AsioTcpDnsStream::write_some(std::span<const std::uint8_t> bytes) {
    std::error_code error;
    const std::size_t taken = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                                asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::unexpected(from_asio(error));
    co_return taken;
}

std::optional<std::expected<std::size_t, IoError>> AsioTcpDnsStream::try_read_some(
    std::span<std::uint8_t> destination) {
    for (;;) {
        // MSG_DONTWAIT makes this single call non-blocking whatever mode the socket is in. A
        // result of 0 for a non-empty destination is the end of the stream.
        const ssize_t got = ::recv(socket_.native_handle(), destination.data(), destination.size(), MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        // A signal interrupted the call before any byte was moved, so repeating it loses nothing.
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(IoError::from_errno(errno));
    }
}

std::optional<std::expected<std::size_t, IoError>> AsioTcpDnsStream::try_write_some(
    std::span<const std::uint8_t> bytes) {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would
        // end the process by default. The count may be short, and the caller keeps the rest.
        const ssize_t taken = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (taken >= 0) return static_cast<std::size_t>(taken);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(IoError::from_errno(errno));
    }
}

std::optional<rt::AnySource> AsioTcpDnsStream::readable_source() {
    // The source points at `socket_`, so this stream must outlive any wait made with it.
    return rt::AnySource(SocketReadableSource(socket_));
}

std::optional<std::expected<std::size_t, IoError>> AsioTcpDnsStream::try_write_both(
    std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    // One segment for both where the socket takes them (no Nagle wait
    // between a frame's prefix and its message).
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    // The casts above are there because iovec has no const form; sendmsg only reads the buffers.
    // Zeroed fields mean no address and no control data, as fits a connected socket.
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        const ssize_t taken = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        // The count runs across both parts in order: with 2 and 100 bytes, 52 means all of `first`
        // and 50 of `second`, and 1 means half of `first`.
        if (taken >= 0) return static_cast<std::size_t>(taken);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(IoError::from_errno(errno));
    }
}

rt::Task<std::expected<void, IoError>> AsioTcpDnsStream::flush() {
    // The kernel sends what it was given; there is nothing to push.
    co_return std::expected<void, IoError>{};
}

// ---- The read buffer ------------------------------------------------------------

rt::Task<std::expected<std::span<const std::uint8_t>, IoError>> HomeDnsReadBuffer::fill() {
    // Reads only when nothing is held, and resets the offsets first, so a failed or cancelled read
    // leaves a valid empty buffer. The read writes straight into `bytes_`, so neither `read_ahead`
    // nor a second fill may run while it is waiting.
    if (start_ == end_) {
        start_ = end_ = 0;
        std::expected<std::size_t, IoError> got = co_await stream_->read_some(bytes_);
        if (!got) co_return std::unexpected(std::move(got.error()));
        // Counted before anything else can happen to this task.
        end_ = *got;
    }
    // A view into `bytes_`, good until the next refill or growth. At the end of the stream it is
    // empty, and the next call asks the stream again.
    co_return buffered();
}

std::optional<std::expected<std::span<const std::uint8_t>, IoError>> HomeDnsReadBuffer::try_fill() {
    // Nullopt and errors both leave the buffer empty with its offsets at 0, so a waiting `fill`
    // can follow directly.
    if (start_ == end_) {
        start_ = end_ = 0;
        std::optional<std::expected<std::size_t, IoError>> got = stream_->try_read_some(bytes_);
        if (!got) return std::nullopt;
        if (!*got) return std::unexpected(std::move(got->error()));
        end_ = **got;
    }
    return buffered();
}

void HomeDnsReadBuffer::read_ahead(std::size_t capacity) {
    if (capacity <= bytes_.size()) return;
    // The held bytes move to the front of the larger buffer.
    std::vector<std::uint8_t> larger(capacity);
    std::memcpy(larger.data(), bytes_.data() + start_, end_ - start_);
    // Needs the old `start_`, so it comes before the reset. One byte held at 1..2 ends up at 0..1.
    end_ -= start_;
    start_ = 0;
    bytes_ = std::move(larger);
}

void HomeDnsReadBuffer::consume(std::size_t count) {
    // Clamped so that `start_` never passes `end_`: consuming 5 with 2 held drops 2.
    start_ += std::min(count, end_ - start_);
}

rt::Task<std::expected<std::size_t, IoError>> HomeDnsReadBuffer::read_some(std::span<std::uint8_t> destination) {
    // Here 0 does not mean the end of the stream; callers that look for the end must pass a
    // non-empty destination.
    if (destination.empty()) co_return 0;
    // Allowed only with nothing held, or newer bytes would overtake older ones. At capacity 2 a
    // 2-byte read goes direct, while a 1-byte read goes through `fill` and may leave one byte
    // held.
    if (start_ == end_ && destination.size() >= bytes_.size()) co_return co_await stream_->read_some(destination);
    std::expected<std::span<const std::uint8_t>, IoError> held = co_await fill();
    if (!held) co_return std::unexpected(std::move(held.error()));
    const std::size_t count = std::min(held->size(), destination.size());
    std::memcpy(destination.data(), held->data(), count);
    consume(count);
    co_return count;
}

// An empty destination succeeds without touching the stream. On failure, the bytes read so far are
// in `destination` and gone from the buffer.
rt::Task<std::expected<void, IoError>> HomeDnsReadBuffer::read_exact(std::span<std::uint8_t> destination) {
    while (!destination.empty()) {
        std::expected<std::size_t, IoError> got = co_await read_some(destination);
        if (!got) co_return std::unexpected(std::move(got.error()));
        if (*got == 0) co_return std::unexpected(home_dns_stream_ended());
        destination = destination.subspan(*got);
    }
    co_return std::expected<void, IoError>{};
}

// An error can follow a partial write, and the result does not tell how many bytes went out.
rt::Task<std::expected<void, IoError>> HomeDnsReadBuffer::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        std::expected<std::size_t, IoError> taken = co_await stream_->write_some(bytes);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        // Without this, a stream that keeps taking nothing would hold the loop forever.
        if (*taken == 0) co_return std::unexpected(IoError{std::make_error_code(std::errc::broken_pipe), {}});
        bytes = bytes.subspan(*taken);
    }
    co_return std::expected<void, IoError>{};
}

rt::Task<std::expected<void, IoError>> HomeDnsReadBuffer::flush() {
    co_return co_await stream_->flush();
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
