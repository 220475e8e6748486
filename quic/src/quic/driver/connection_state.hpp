// The shared block of one driven QUIC connection: the state behind the
// connection lock (the engine connection and everything its driver task and
// the application's handles keep about it), the signals tasks wait on beside
// the lock, and the count of the application's handles. The connection
// driver (connection_driver.hpp), the connection handle
// (connection_handle.hpp) and the stream handles (stream_handles.hpp) all
// work on it; nothing else does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "quic/coding/byte_writer.hpp"
#include "quic/coding/recycling_allocator.hpp"
#include "quic/connection/connection_events.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/driver/controller_trace.hpp"
#include "quic/driver/pending_transmit.hpp"
#include "quic/driver/udp_submission.hpp"
#include "quic/endpoint/endpoint_routes.hpp"
#include "quic/errors/connection_error.hpp"
#include "quic/runtime/poll.hpp"
#include "quic/runtime/runtime_binding.hpp"
#include "quic/runtime/udp_socket.hpp"

namespace korvane::quic::driver {

namespace rt = platform::runtime;

// What the endpoint hands one connection: an engine input (a datagram routed
// to it, or new local ids).
struct EngineEvent {
    ConnectionInput input;
};
using EndpointMessage = std::variant<EngineEvent>;

// An event a connection hands its endpoint, with the connection's index.
using EndpointEventMessage = std::pair<ConnectionIndex, EndpointUpdate>;

// The sending end of an unbounded queue whose receiving task waits on a
// notifier: each message, and the last sender going away, wakes it.
template <class T>
class WakingSender {
public:
    WakingSender(rt::mpsc::UnboundedSender<T> sender, runtime::Waker waker)
        : sender_(std::move(sender)), waker_(std::move(waker)) {}
    WakingSender(const WakingSender&) = default;
    WakingSender(WakingSender&& other) noexcept
        : sender_(std::exchange(other.sender_, std::nullopt)), waker_(std::exchange(other.waker_, std::nullopt)) {}
    WakingSender& operator=(const WakingSender&) = delete;
    WakingSender& operator=(WakingSender&& other) noexcept {
        if (this != &other) {
            WakingSender replaced(std::move(*this));
            sender_ = std::exchange(other.sender_, std::nullopt);
            waker_ = std::exchange(other.waker_, std::nullopt);
        }
        return *this;
    }
    ~WakingSender() {
        if (sender_) {
            sender_.reset();
            waker_->wake();
        }
    }

    // False when the receiver is gone.
    bool send(T value) {
        if (!sender_) return false;
        const bool sent = sender_->send(std::move(value)).has_value();
        if (sent) waker_->wake();
        return sent;
    }
    // Queues without waking: the caller wakes once with `wake` after the
    // last message of a batch.
    bool send_unwoken(T value) {
        if (!sender_) return false;
        return sender_->send(std::move(value)).has_value();
    }
    void wake() const {
        if (waker_) waker_->wake();
    }

private:
    std::optional<rt::mpsc::UnboundedSender<T>> sender_;
    std::optional<runtime::Waker> waker_;
};

using InboxSender = WakingSender<EndpointMessage>;
using EndpointOutbox = WakingSender<EndpointEventMessage>;

// What the transmit phase needs of the socket: the counted submission and
// the writability poller. The real one is a UdpSocket with a poller of its
// own; tests stand in for it to make the socket accept any count.
class DatagramPort {
public:
    virtual ~DatagramPort() = default;
    virtual std::size_t max_batch_datagrams() const = 0;
    virtual runtime::Poll<runtime::IoResult<void>> poll_socket_writable(const runtime::Waker& waker) = 0;
    virtual runtime::IoResult<std::size_t> submit_datagrams(const udp::UdpTransmit& transmit) = 0;
};

// The port over the shared UDP socket.
std::unique_ptr<DatagramPort> socket_port(std::shared_ptr<runtime::UdpSocket> socket);

// A whole-buffer write waiting on its stream.
struct WriterRegistration {
    bool held = true;
    std::optional<runtime::Waker> waker;
};

// The notifications tasks wait on, beside the lock: `notify_waiters` wakes
// every task that subscribed before it.
struct ConnectionSignals {
    rt::Notify open_bi;
    rt::Notify open_uni;
    rt::Notify incoming_bi;
    rt::Notify incoming_uni;
    rt::Notify datagram_arrival;
    rt::Notify datagram_space;
    rt::Notify closed;
};

struct ConnectionState {
    std::unique_ptr<QuicConnection> engine;
    ConnectionIndex connection_id{};
    std::uint64_t stable_connection_id = 0;
    std::optional<rt::mpsc::Receiver<EndpointMessage>> event_inbox;
    std::optional<EndpointOutbox> endpoint_outbox;
    std::unique_ptr<DatagramPort> port;
    std::shared_ptr<runtime::RuntimeBinding> runtime;
    std::unique_ptr<runtime::Timer> runtime_timer;
    std::optional<Instant> armed_deadline;
    OutputBuffer datagram_buffer;
    std::optional<PendingTransmit> pending_transmit;
    std::optional<Instant> send_error_logged_at;
    std::optional<runtime::Waker> driver_waker;
    // Set by the pass that finished the connection, with its socket error:
    // the driver task, whichever pass it runs next, ends with them.
    bool driver_finished = false;
    std::error_code finish_error;
    std::optional<UdpSubmissionRecord> submission_record;
    ControllerTrace controller_trace;

    std::optional<rt::oneshot::Sender<std::monostate>> handshake_data_ready;
    std::optional<rt::oneshot::Sender<bool>> connected;
    bool established = false;
    RecyclingHashMap<std::uint64_t, WriterRegistration> writer_registrations;
    RecyclingHashMap<std::uint64_t, runtime::Waker> blocked_readers;
    RecyclingHashMap<std::uint64_t, rt::Notify> stop_waiters;
    std::optional<QuicConnectionError> error;

    // Takes the driver's waker out and wakes it.
    void wake_connection_driver() {
        if (auto waker = std::exchange(driver_waker, std::nullopt)) waker->wake();
    }
};

// The connection lock, held for one operation and never across a
// suspension.
class ConnectionShared;

class LockedState {
public:
    explicit LockedState(ConnectionShared& shared);
    ~LockedState();
    LockedState(const LockedState&) = delete;
    LockedState& operator=(const LockedState&) = delete;

    ConnectionState* operator->() const { return state_; }
    ConnectionState& operator*() const { return *state_; }
    // Gives the lock up before the guard goes.
    void unlock();

private:
    ConnectionShared* shared_;
    ConnectionState* state_;
    bool held_ = true;
};

class ConnectionShared {
public:
    ConnectionShared() = default;
    ConnectionShared(const ConnectionShared&) = delete;
    ConnectionShared& operator=(const ConnectionShared&) = delete;
    // Retires the connection's input and output and emits its submission
    // record.
    ~ConnectionShared();

    LockedState lock() { return LockedState(*this); }

    ConnectionSignals signals;
    // The application's handles and stream halves; the driver holds none.
    std::atomic<std::uint64_t> application_handles{0};
    // The driver task waits on it; its waker (made once) wakes it.
    rt::Notify driver_notify;
    std::optional<runtime::Waker> driver_self_waker;
    // Copied out of the state for lock-free reads.
    std::uint64_t stable_connection_id = 0;
    // Set, under the lock, once the state holds the terminal error, which
    // then never changes: whether the connection still lives is read
    // without the lock, which the driver holds while it sends.
    std::atomic<bool> terminated{false};

private:
    friend class LockedState;
    std::mutex mutex_;
    ConnectionState state_;
};

}  // namespace korvane::quic::driver
