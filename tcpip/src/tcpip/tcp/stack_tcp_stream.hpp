// An accepted TCP connection as the application sees it: an asynchronous
// byte stream that reads, writes, shuts down and is released. The stream
// never touches its socket; it exchanges bytes with the socket driver
// through the connection's `StreamControlBlock` and signals the driver
// through the runner's socket notifier.
//
// The poll operations never wait: they are ready, or pending after storing
// the caller's waker (one per direction; a new one wakes the one it
// replaces). A poll given an empty waker only asks: pending, it leaves the
// stored waker as it was. `read`, `write` and `shutdown` are their awaitable forms.
// Dropping a stream closes the connection gracefully (bytes still buffered
// go first, then the FIN); `close_tcp_stream_on_drop` resets it unless its
// shutdown has completed.
#pragma once

#include "tcpip/ip_wire/ip_address.hpp"
#include "tcpip/stack_error/stack_io_error.hpp"
#include "tcpip/tcp/stream_control_block.hpp"

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

namespace korvane::tcpip::tcp {

using stack_error::StackIoError;

// Written after the write half stopped taking bytes.
inline constexpr std::string_view kStreamWriteClosed = "TCP stream write half is closed";

class StackTcpStream {
public:
    StackTcpStream(std::shared_ptr<StreamControlBlock> control, platform::runtime::Notify socket_notifier)
        : control_(std::move(control)), notifier_(std::move(socket_notifier)) {}
    StackTcpStream(StackTcpStream&&) noexcept = default;
    StackTcpStream& operator=(StackTcpStream&& other) noexcept;
    StackTcpStream(const StackTcpStream&) = delete;
    StackTcpStream& operator=(const StackTcpStream&) = delete;
    // `drop_tcp_stream` unless the stream was released.
    ~StackTcpStream();

    // Bytes read, 0 at the end of the stream. Waits while nothing is there.
    platform::runtime::Task<std::size_t> read(std::span<std::uint8_t> destination);
    // Bytes taken (at least one), or broken pipe. Waits while the buffer is
    // full.
    platform::runtime::Task<std::expected<std::size_t, StackIoError>> write(std::span<const std::uint8_t> bytes);
    // Completes when the write half is closed: every byte written before it
    // reached the peer, the FIN exchange ended and the socket is gone.
    platform::runtime::Task<void> shutdown();

    bool released() const { return control_ == nullptr; }

private:
    friend std::optional<std::size_t> poll_read_tcp_stream(StackTcpStream&, std::span<std::uint8_t>, Waker);
    friend std::optional<std::expected<std::size_t, StackIoError>> poll_write_tcp_stream(StackTcpStream&,
                                                                                         std::span<const std::uint8_t>,
                                                                                         Waker);
    friend bool poll_shutdown_tcp_stream(StackTcpStream&, Waker);
    friend void close_tcp_stream_on_drop(StackTcpStream&& stream);
    friend void release_stream(StackTcpStream& stream, bool abort);

    std::shared_ptr<StreamControlBlock> control_;
    platform::runtime::Notify notifier_;
    // What the driver's wakers signal, one per kind of wait, made once for
    // the stream rather than for every call that waits.
    platform::runtime::Notify read_woken_;
    platform::runtime::Notify write_woken_;
    platform::runtime::Notify shutdown_woken_;
};

// Bytes read (at most `destination.size()`), 0 at end of stream; none while
// pending.
std::optional<std::size_t> poll_read_tcp_stream(StackTcpStream& stream, std::span<std::uint8_t> destination,
                                                Waker waker);
// Bytes taken or broken pipe; none while the write buffer is full.
std::optional<std::expected<std::size_t, StackIoError>> poll_write_tcp_stream(StackTcpStream& stream,
                                                                              std::span<const std::uint8_t> bytes,
                                                                              Waker waker);
// True once the write half is closed; requests the close first.
bool poll_shutdown_tcp_stream(StackTcpStream& stream, Waker waker);
// Release by the owner: the connection is reset unless its write half has
// closed.
void close_tcp_stream_on_drop(StackTcpStream&& stream);
// Release without an owner: the connection closes gracefully.
void drop_tcp_stream(StackTcpStream& stream);

// One accepted connection: the stream, the client's endpoint and the
// destination the client connected to.
struct AcceptedTcpStream {
    StackTcpStream stream;
    ip_wire::IpEndpoint source;
    ip_wire::IpEndpoint destination;
};

// Hands out the connections the runner accepted, in order.
class StackTcpListener {
public:
    explicit StackTcpListener(platform::runtime::mpsc::Receiver<AcceptedTcpStream> queue) : queue_(std::move(queue)) {}

    // The next connection; none once the runner has ended and the queue is
    // closed.
    platform::runtime::Task<std::optional<AcceptedTcpStream>> accept() { return queue_.receive(); }

private:
    platform::runtime::mpsc::Receiver<AcceptedTcpStream> queue_;
};

}  // namespace korvane::tcpip::tcp
