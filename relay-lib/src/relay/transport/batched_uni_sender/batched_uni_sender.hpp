// The batched unidirectional sender of one relay connection: it carries
// small relay messages (circuit set-up probes among them) on QUIC
// unidirectional streams. While it is lightly loaded every message gets a
// stream of its own; once two sends are already under way, messages of up
// to 31,790 bytes wait in its buffer instead, and its worker writes up to 32
// of them as one stream batch ("RLSB") on one stream, so a burst of small
// messages costs a few streams rather than one each. A connection gets a
// sender when it negotiated the session batch protocol; the first-hop send
// is its caller.
//
// Every wait is bounded: a caller of a queued message waits 5 seconds in
// all for a queue place (64 per sender) and then for the result; a batch's
// stream open and its write each take at most 5 seconds, and never go past
// the earliest signed deadline among its messages; a message sent alone
// has 5 seconds for its open and write together. A caller that stops
// waiting leaves its message behind: it is dropped before it is written,
// from the buffer or from its batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "quic/driver/connection_handle.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/batched_uni_sender/batch_send_buffer.hpp"
#include "relay/transport/completion_observer/completion_observer.hpp"

namespace korvane::relay::transport {

// A send with fewer than this many other sends under way goes alone.
inline constexpr std::uint64_t kBatchingInProgressThreshold = 2;
// Queue places per sender: messages queued or in a batch being written.
inline constexpr std::size_t kBatchQueuePermits = 64;
// The bound of each wait of a send.
inline constexpr std::chrono::seconds kBatchSendStepTimeout{5};

class BatchedUniSender {
public:
    // `observer`: where finished streams go (none: they are only dropped).
    // The waits run on `clock`.
    BatchedUniSender(quic::driver::QuicConnectionHandle connection,
                     std::shared_ptr<const SendCompletionObserver> observer,
                     std::shared_ptr<platform::runtime::Clock> clock, metrics::RelayMetrics& metrics);
    BatchedUniSender(const BatchedUniSender&) = delete;
    BatchedUniSender& operator=(const BatchedUniSender&) = delete;

    const quic::driver::QuicConnectionHandle& connection() const { return connection_; }
    const std::shared_ptr<const SendCompletionObserver>& observer() const { return observer_; }
    platform::runtime::Clock& clock() const { return *clock_; }
    metrics::RelayMetrics& metrics() const { return *metrics_; }

    // Messages waiting in the buffer (not yet taken into a batch), and
    // whether a worker task exists.
    std::size_t queued_messages() const;
    bool worker_running() const;

    // `send_batched` calls under way, direct or batched; each call holds
    // one share of it (`take_batch_admission_ordinal`) until it ends.
    std::atomic<std::uint64_t> in_progress_sends{0};

    // What the producers and the worker share, behind `ring_mutex`.
    struct RingState {
        BatchSendBuffer buffer;
        // A worker task exists; set by the producer that starts one,
        // cleared by the worker as it ends, both under the lock.
        bool worker_running = false;
    };
    mutable std::mutex ring_mutex;
    RingState ring;
    // Signalled by a producer that queued a message while the worker runs;
    // a signal the worker was not waiting for is kept for its next wait.
    platform::runtime::Notify worker_wakeup;
    platform::runtime::Semaphore queue_permits{kBatchQueuePermits};

private:
    quic::driver::QuicConnectionHandle connection_;
    std::shared_ptr<const SendCompletionObserver> observer_;
    std::shared_ptr<platform::runtime::Clock> clock_;
    metrics::RelayMetrics* metrics_;
};

// A sender for `connection` whose waits run on the connection's own clock.
std::shared_ptr<BatchedUniSender> new_batched_uni_sender(quic::driver::QuicConnectionHandle connection,
                                                         std::shared_ptr<const SendCompletionObserver> observer,
                                                         metrics::RelayMetrics& metrics = metrics::relay_metrics());
std::shared_ptr<BatchedUniSender> new_batched_uni_sender(quic::driver::QuicConnectionHandle connection,
                                                         std::shared_ptr<const SendCompletionObserver> observer,
                                                         std::shared_ptr<platform::runtime::Clock> clock,
                                                         metrics::RelayMetrics& metrics);

// Sends `payload` (1 to 1,049,088 bytes) and waits until it was written and
// its stream finished. With fewer than two other sends under way, or more
// than 31,790 bytes, it goes alone (`send_payload_direct`); otherwise it is
// copied into the buffer for the worker. Fails with the size check's text,
// "batch sender capacity exhausted", "batch send timed out" (no queue place
// within 5 s, or no result within 5 s of queueing), "batch sender stopped
// before delivery", or the error of the stream that carried it.
platform::runtime::Task<std::expected<void, AnyError>> send_batched(std::shared_ptr<BatchedUniSender> sender,
                                                                    std::span<const std::uint8_t> payload);

// `payload` alone on a new stream, opened, written and finished within one
// 5-second deadline ("batch sender direct send timed out"); the open times
// into (UnmanagedDirectTransport, QuicOpen), the write into
// (UnmanagedDirectTransport, QuicWrite). On success the bytes count as sent
// and the stream goes to the observer.
platform::runtime::Task<std::expected<void, AnyError>> send_payload_direct(std::shared_ptr<BatchedUniSender> sender,
                                                                           std::span<const std::uint8_t> payload);

// What became of one batch: its destination, the messages still in it
// (those its checks did not remove, which the worker answers) and the
// result for them.
struct StreamBatchOutcome {
    BatchDestination destination;
    std::vector<PendingBatchMessage> messages;
    BatchSendResult result;
};

// Writes one taken batch on one stream: a single message as its bytes
// alone, several as one stream batch. Messages past their deadline are
// answered with the expiry and removed, and those whose producer stopped
// waiting dropped, before the open and again once the stream is open; a
// batch that lost a message on an open stream resets that stream (code 0)
// and is encoded and opened afresh. Fails with "batch sender stream timed
// out" (open, or write and finish, not done within 5 s), "batch stream
// aborted after signed packet expiration" (the write failed once the
// batch's deadline had passed), or the encoder's, the connection's or the
// stream's error. The open times into (UnmanagedQueuedTransport, QuicOpen),
// the write into (UnmanagedQueuedTransport, QuicWrite). Run by the worker.
platform::runtime::Task<StreamBatchOutcome> send_stream_batch(std::shared_ptr<BatchedUniSender> sender,
                                                              BatchDestination destination,
                                                              std::vector<PendingBatchMessage> messages);

}  // namespace korvane::relay::transport
