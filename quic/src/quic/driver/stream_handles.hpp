// The send and receive halves of a QUIC stream that the connection handle
// hands out: whole-buffer writes under pacing admission, finish, reset,
// priority, completion registration and the stop check on the sending side;
// chunk reads and reading a bounded stream to its end on the receiving side.
// Every operation works on the connection's shared state under the
// connection lock; the connection driver wakes the tasks that wait here.
// For the relay transport and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/pooled.hpp"
#include "platform/runtime/task.hpp"
#include "quic/coding/shared_bytes.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/errors/stream_errors.hpp"
#include "quic/frame/stream_id.hpp"
#include "quic/ranges/reassembly_buffer.hpp"
#include "quic/streams/completion_registration.hpp"

namespace korvane::quic::driver {

// Registration refused because the stream is a rejected 0-RTT stream.
inline constexpr std::uint8_t kCompletionRefusedZeroRtt = 3;

// The engine's registration number, or the refusal kind: 0 busy, 1 stream
// unavailable, 2 numbers exhausted, 3 zero-RTT rejected.
using CompletionRegistrationResult = std::expected<std::uint64_t, std::uint8_t>;

// What check_send_stream_stopped finds.
struct NotYetStopped {};
struct StreamGone {};
struct StoppedByPeer {
    std::uint64_t code = 0;
};
using SendStreamStopState = std::variant<NotYetStopped, StreamGone, StoppedByPeer, StreamWriteError>;

class SendStreamHandle {
public:
    SendStreamHandle(QuicConnectionHandle connection, StreamId stream, bool is_0rtt)
        : connection_(std::move(connection)), stream_(stream), is_0rtt_(is_0rtt) {}
    SendStreamHandle(SendStreamHandle&& other) noexcept;
    SendStreamHandle& operator=(SendStreamHandle&&) = delete;
    SendStreamHandle(const SendStreamHandle&) = delete;
    // drop_send_stream_handle: a stream neither finished nor reset is reset
    // with code 0 (or the peer's stop code), never ended with a FIN.
    ~SendStreamHandle();

    // Writes all of `bytes`, waiting for flow control and pacing admission.
    // Dropped while waiting, it withdraws the stream from admission.
    // The bytes are copied into the stream as it takes them; the caller
    // keeps them alive until the write is done.
    rt::Task<std::expected<void, StreamWriteError>> write_all_stream(std::span<const std::uint8_t> bytes);
    // The same for shared bytes, which the stream keeps without a copy until
    // the peer acknowledges them (hand a buffer over with
    // `SharedBytes::from_vector`).
    rt::Task<std::expected<void, StreamWriteError>> write_all_stream(SharedBytes bytes);
    // The lent write without waiting: the stream takes what it can of
    // `bytes` now, which is left at the rest. The outcome once all is taken
    // or the write failed; none when the rest must wait (for
    // `write_all_stream`), the stream then out of admission as after a
    // dropped write.
    std::optional<std::expected<void, StreamWriteError>> try_write_all_stream(std::span<const std::uint8_t>& bytes);
    // The same for shared bytes, which the stream keeps without a copy.
    std::optional<std::expected<void, StreamWriteError>> try_write_all_stream(SharedBytes& bytes);
    std::expected<void, ClosedStream> finish_send_stream();
    std::expected<void, ClosedStream> reset_send_stream(VarInt error_code);
    std::expected<void, ClosedStream> set_send_stream_priority(std::int32_t priority);
    CompletionRegistrationResult register_stream_completion();
    // The stop check for a caller about to wait on the stop waiter of the
    // stream: registers `waiter` when the answer is "not yet".
    SendStreamStopState check_stopped(const rt::Notify& waiter);

    StreamId id() const { return stream_; }
    bool is_0rtt() const { return is_0rtt_; }
    const QuicConnectionHandle& connection() const { return connection_; }

private:
    QuicConnectionHandle connection_;
    StreamId stream_;
    bool is_0rtt_;
    // Finished or reset by the application; the handle was moved from.
    bool ended_ = false;
    bool moved_ = false;
};

class StreamAssembly;

class RecvStreamHandle {
public:
    RecvStreamHandle(QuicConnectionHandle connection, StreamId stream, bool is_0rtt)
        : connection_(std::move(connection)), stream_(stream), is_0rtt_(is_0rtt) {}
    RecvStreamHandle(RecvStreamHandle&& other) noexcept;
    RecvStreamHandle& operator=(RecvStreamHandle&&) = delete;
    RecvStreamHandle(const RecvStreamHandle&) = delete;
    // drop_recv_stream_handle: a stream not read to its end is stopped
    // with code 0.
    ~RecvStreamHandle();

    // The next chunk (at most `max_length` bytes), none at the end of the
    // stream, or the read's error; waits while no data is there.
    rt::Task<std::expected<std::optional<StreamChunk>, StreamReadError>> read_stream_chunk(std::size_t max_length,
                                                                                           bool ordered);
    // The whole stream, which must end within `size_limit` bytes.
    rt::Task<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> read_stream_to_end(std::size_t size_limit);
    // The same, going on from what `assembly` holds.
    rt::Task<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> read_stream_to_end(
        StreamAssembly assembly);
    // The read to the end without waiting: what has arrived goes into
    // `assembly`, at most `max_chunks` chunks of it. The stream's bytes
    // once its end is in, or the read's failure; none while more must come
    // or more than `max_chunks` are there (read on with
    // `read_stream_to_end(std::move(assembly))`).
    std::optional<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>> try_read_stream_to_end(
        StreamAssembly& assembly, std::size_t max_chunks = std::numeric_limits<std::size_t>::max());
    // `read_stream_to_end(std::move(assembly))` unless `deadline` on `clock`
    // comes first (none then; the stream is left as the read left it). Each
    // wait is one wait on the stream's data and one alarm for the whole
    // read (`platform::runtime::Alarm`), which costs no task of its own.
    rt::Task<std::optional<std::expected<std::vector<std::uint8_t>, StreamReadToEndError>>> read_stream_to_end_before(
        StreamAssembly assembly, rt::Clock& clock, rt::Instant deadline);

    StreamId id() const { return stream_; }
    bool is_0rtt() const { return is_0rtt_; }
    bool all_data_read() const { return all_data_read_; }

private:
    QuicConnectionHandle connection_;
    StreamId stream_;
    bool is_0rtt_;
    bool all_data_read_ = false;
    bool moved_ = false;
    // What a waiting read waits on; made by the first read that waits.
    std::optional<rt::Notify> read_notify_;
    std::optional<runtime::Waker> read_waker_;
};

// For the connection driver, with the lock held: takes the waker out of the
// stream's held writer registration and leaves the registration.
std::optional<runtime::Waker> take_writable_stream_waker(ConnectionState& state, StreamId stream);
// With the lock held.
SendStreamStopState check_send_stream_stopped(ConnectionState& state, StreamId stream, bool is_0rtt);
// A 0-RTT stream stays usable while the handshake runs, when the peer took
// 0-RTT, or on the server side.
bool zero_rtt_usable(const ConnectionState& state);

// Adds what the read of one chunk gave to a read to the end, or fails: the
// first chunk that reaches beyond `size_limit` ends the read.
class StreamAssembly {
public:
    // Where the finished stream's vector comes from: `size` bytes, all zero.
    // Without one, from the heap.
    using Storage = std::vector<std::uint8_t> (*)(std::size_t size);

    explicit StreamAssembly(std::size_t size_limit, Storage storage = nullptr)
        : limit_(size_limit), storage_(storage) {}
    std::expected<void, StreamReadToEndError> add(StreamChunk chunk);
    // The stream's bytes; positions no chunk covered stay zero.
    std::vector<std::uint8_t> finish() &&;

private:
    std::size_t limit_;
    Storage storage_ = nullptr;
    std::uint64_t end_ = 0;
    // A stream of a few packets needs no list. A longer one's list has room
    // at once for the packets of a 64 KiB stream, so that it grows once
    // rather than by doubling, and is a block of the wake pool's largest
    // class: the reader that fills it may end on another thread than the
    // one that began the read.
    static constexpr std::size_t kHeldChunks = 4;
    static constexpr std::size_t kSpilledChunks = 48;
    using SpilledChunks = std::vector<StreamChunk, platform::runtime::PooledAllocator<StreamChunk>>;
    static_assert(kSpilledChunks * sizeof(StreamChunk) <= platform::runtime::kLargestPooledBlock);
    std::array<StreamChunk, kHeldChunks> held_;
    std::size_t held_count_ = 0;
    SpilledChunks more_;
};

}  // namespace korvane::quic::driver
