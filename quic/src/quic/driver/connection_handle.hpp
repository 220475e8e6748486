// The connection handle: how everything outside the connection driver uses
// a driven QUIC connection (opening and accepting streams, its identity,
// statistics and pacing state, closing it and waiting for its end), and the
// connecting future that hands the first handle over. A handle is a counted
// reference to the connection's shared block; when the application has let
// go of its last handle and stream half, the connection closes itself. For
// the relay transport and the tests; include "quic/driver/stream_handles.hpp"
// to use the stream halves the open and accept operations give.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <asio/ip/udp.hpp>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "quic/admission/pacing_admission.hpp"
#include "quic/coding/varint.hpp"
#include "quic/connection/connection_counters.hpp"
#include "quic/driver/connection_state.hpp"
#include "quic/errors/connection_error.hpp"
#include "quic/streams/completion_registration.hpp"
#include "quic/tls/tls_session.hpp"

namespace korvane::quic::driver {

class SendStreamHandle;
class RecvStreamHandle;

using BiStream = std::pair<SendStreamHandle, RecvStreamHandle>;

class QuicConnectionHandle {
public:
    // A counted handle on `shared`.
    explicit QuicConnectionHandle(std::shared_ptr<ConnectionShared> shared);
    QuicConnectionHandle(const QuicConnectionHandle& other);
    QuicConnectionHandle(QuicConnectionHandle&& other) noexcept = default;
    QuicConnectionHandle& operator=(QuicConnectionHandle other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    // release_connection_handle.
    ~QuicConnectionHandle();

    // Wait until the peer's limit allows another stream of the kind, or the
    // connection ended (its error).
    rt::Task<std::expected<SendStreamHandle, QuicConnectionError>> open_uni_stream() const;
    // The same without waiting: the stream, or the connection's error, when
    // either is there now; none while the peer's limit allows no stream.
    std::optional<std::expected<SendStreamHandle, QuicConnectionError>> try_open_uni_stream() const;
    rt::Task<std::expected<BiStream, QuicConnectionError>> open_bi_stream() const;
    // Wait for the peer's next stream of the kind; streams that arrived
    // before the connection failed are still handed out, then its error.
    rt::Task<std::expected<RecvStreamHandle, QuicConnectionError>> accept_uni_stream() const;
    rt::Task<std::expected<BiStream, QuicConnectionError>> accept_bi_stream() const;

    // Closes with an application code and reason; the terminal error
    // becomes LocallyClosed.
    void close_connection(VarInt error_code, std::span<const std::uint8_t> reason) const;
    // The terminal error; none while the connection lives.
    std::optional<QuicConnectionError> connection_close_reason() const;
    // Waits for the connection's end; its terminal error.
    rt::Task<QuicConnectionError> connection_closed_wait() const;
    // A wait for the connection's end that counts from now: a loop that
    // takes it once, then looks at `connection_close_reason` before each
    // wait on the subscription's source, misses no close.
    rt::Notify::Subscription connection_closed_subscription() const;

    ConnectionCounters connection_stats() const;
    asio::ip::udp::endpoint connection_remote_address() const;
    std::optional<HandshakeData> connection_handshake_data() const;
    std::expected<void, ExportError> export_connection_keying_material(std::span<std::uint8_t> out,
                                                                       std::span<const std::uint8_t> label,
                                                                       std::span<const std::uint8_t> context) const;
    std::optional<SendAdmissionSnapshot> send_admission_snapshot() const;
    std::expected<void, StreamAdmissionError> activate_pacing_admission() const;
    // The pending completion record when it belongs to `registration`.
    std::optional<streams::CompletionRecord> take_transmission_completion(std::uint64_t registration) const;

    std::uint64_t stable_connection_id() const { return shared_->stable_connection_id; }
    // For the stream handles and tests.
    ConnectionShared& shared() const { return *shared_; }
    const std::shared_ptr<ConnectionShared>& shared_block() const { return shared_; }

private:
    std::shared_ptr<ConnectionShared> shared_;
};

// Hands the application its first handle once the handshake completed, or
// the connection's error when it failed first.
class ConnectingFuture {
public:
    ConnectingFuture(QuicConnectionHandle handle, rt::oneshot::Receiver<std::monostate> handshake_data_ready,
                     rt::oneshot::Receiver<bool> connected)
        : handle_(std::move(handle)),
          handshake_data_ready_(std::move(handshake_data_ready)),
          connected_(std::move(connected)) {}

    // poll_connecting as a wait; takes the future's parts, so once only.
    rt::Task<std::expected<QuicConnectionHandle, QuicConnectionError>> connected() &&;
    // Waits until the handshake data (the negotiated protocol) is known, or
    // the connection ended; once only.
    rt::Task<void> handshake_data_ready();
    const QuicConnectionHandle& handle() const { return *handle_; }

private:
    std::optional<QuicConnectionHandle> handle_;
    rt::oneshot::Receiver<std::monostate> handshake_data_ready_;
    rt::oneshot::Receiver<bool> connected_;
};

// A handle's share of the count: the application's handles and stream
// halves together.
void retain_connection_handle(ConnectionShared& shared);
// Gives one back; the last one closes a connection that is still open,
// without replacing a terminal error already set.
void release_connection_handle(ConnectionShared& shared);

}  // namespace korvane::quic::driver
