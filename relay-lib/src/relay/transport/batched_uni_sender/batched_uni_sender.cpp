/*
 * Sends one payload either alone on a new stream or through a shared buffer, and does the stream
 * work of both ways. `send_batched` checks the size, takes its share of `in_progress_sends` and
 * picks the way; a queued message goes into the ring with a permit, a copy of its bytes and a
 * completion, and its caller wakes or starts the worker and waits for the answer.
 * `send_stream_batch` writes what the worker took and gives back the messages still to be
 * answered. `ring_mutex` guards the buffer together with the `worker_running` flag, and queueing a
 * message must touch both under one lock.
 */
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"

#include <array>
#include <utility>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "quic/errors/connection_error.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/metrics/measure_send_phase.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/transport/batch_sender_error.hpp"
#include "relay/transport/batched_uni_sender/batch_worker.hpp"
#include "relay/transport/batched_uni_sender/direct/stream_payload_write.hpp"
#include "relay/transport/batched_uni_sender/path_trace/path_trace.hpp"
#include "relay/transport/emission_gate/batch_admission.hpp"
#include "relay/wire/stream_batch.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;
using circuit::Deadline;
using metrics::PhaseOutcome;
using metrics::SendPathKind;
using metrics::SendPhase;
using quic::driver::QuicConnectionHandle;
using quic::driver::SendStreamHandle;

constexpr SendPathKind kDirectRow = SendPathKind::UnmanagedDirectTransport;
constexpr SendPathKind kBatchRow = SendPathKind::UnmanagedQueuedTransport;
// The application code of a batch stream given up before its write.
constexpr std::uint32_t kAbandonedStreamCode = 0;

// A new stream before `at`, its time-out the direct branch's error: the
// direct branch's open.
rt::Task<std::expected<SendStreamHandle, AnyError>> open_direct_stream(rt::Clock& clock, Deadline at,
                                                                       const QuicConnectionHandle& connection) {
    auto open = open_stream_before(clock, at, connection);
    StreamOpenOutcome opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(AnyError(BatchSenderError::DirectSendTimedOut));
    if (!*opened) co_return std::unexpected(AnyError(std::move(opened->error())));
    co_return std::move(**opened);
}

bool deadline_passed(const std::optional<Deadline>& deadline, Deadline now) {
    return !circuit::check_emission_deadline(deadline, now);
}

void reset_abandoned(SendStreamHandle& stream) {
    (void)stream.reset_send_stream(quic::VarInt::from_u32(kAbandonedStreamCode));
}

// Reports every message of a batch at `stage` (on `stream_id` when given,
// with each message's place); whether any of them is sampled.
bool trace_batch_messages(std::uint64_t connection_id, const std::vector<PendingBatchMessage>& messages,
                          PathTraceStage stage, std::optional<std::uint64_t> stream_id) {
    bool traced = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::optional<StreamMemberPosition> position;
        if (stream_id) position = StreamMemberPosition{*stream_id, i};
        // The call stands left of `||` so that it runs for each message: with message 0 sampled
        // and the operands swapped, message 1 would not be reported.
        traced = batch_envelope_path_trace(connection_id, messages[i].payload.unread(), stage, position) || traced;
    }
    return traced;
}

// What a batch's stream carries: one message's unread bytes as they are,
// or the stream batch of all of them (kept in `encoded`).
std::expected<std::span<const std::uint8_t>, AnyError> stream_payload(
    const std::vector<PendingBatchMessage>& messages, std::optional<korvane::wire::FinishedBuffer>& encoded) {
    if (messages.size() == 1) return messages.front().payload.unread();
    // The batch must hold no more than `kBatchMessageLimit` messages, or the loop would run past
    // this array. An empty batch does not get here: the caller returns first.
    std::array<std::span<const std::uint8_t>, kBatchMessageLimit> payloads;
    for (std::size_t i = 0; i < messages.size(); ++i)
        payloads[i] = messages[i].payload.unread();
    auto batch = wire::encode_stream_batch(std::span(payloads.data(), messages.size()));
    if (!batch) return std::unexpected(AnyError(batch.error()));
    encoded.emplace(std::move(*batch));
    return encoded->bytes();
}

// A place in the sender's queue, waited for until `deadline` only when none
// is free: most sends find one at once and skip the timed wait.
rt::Task<std::expected<rt::SemaphorePermit, AnyError>> acquire_queue_place(BatchedUniSender& sender,
                                                                           Deadline deadline) {
    auto free = sender.queue_permits.try_acquire();
    if (free) co_return std::move(*free);
    if (free.error() == rt::TryAcquireError::closed) {
        co_return std::unexpected(AnyError(BatchSenderError::PermitPoolClosed));
    }
    auto acquire = rt::deadline(sender.clock(), deadline, sender.queue_permits.acquire());
    auto acquired = co_await std::move(acquire);
    if (!acquired) co_return std::unexpected(AnyError(BatchSenderError::SendTimedOut));
    if (!*acquired) co_return std::unexpected(AnyError(BatchSenderError::PermitPoolClosed));
    co_return std::move(**acquired);
}

StreamBatchOutcome batch_outcome(BatchDestination destination, std::vector<PendingBatchMessage> messages,
                                 BatchSendResult result) {
    return StreamBatchOutcome{std::move(destination), std::move(messages), std::move(result)};
}

}  // namespace

// `observer` may be null and is tested before use. `clock` is dereferenced without a test, so it
// must not be null, and `metrics` is kept as a pointer and must outlive the sender.
BatchedUniSender::BatchedUniSender(QuicConnectionHandle connection,
                                   std::shared_ptr<const SendCompletionObserver> observer,
                                   std::shared_ptr<rt::Clock> clock, metrics::RelayMetrics& metrics)
    : connection_(std::move(connection)),
      observer_(std::move(observer)),
      clock_(std::move(clock)),
      metrics_(&metrics) {}

std::size_t BatchedUniSender::queued_messages() const {
    std::lock_guard lock(ring_mutex);
    std::size_t queued = 0;
    // Messages already taken into a batch are not counted, though they still hold queue places: 3
    // and 2 waiting for two destinations give 5, however many are being written.
    for (const auto& [destination, queue] : ring.buffer.queues)
        queued += queue.size();
    return queued;
}

bool BatchedUniSender::worker_running() const {
    std::lock_guard lock(ring_mutex);
    return ring.worker_running;
}

std::shared_ptr<BatchedUniSender> new_batched_uni_sender(QuicConnectionHandle connection,
                                                         std::shared_ptr<const SendCompletionObserver> observer,
                                                         metrics::RelayMetrics& metrics) {
    // Read before the handle is moved; as an argument beside `std::move(connection)` it could be
    // evaluated after the move and read an emptied handle.
    std::shared_ptr<rt::Clock> clock = connection_clock(connection);
    return new_batched_uni_sender(std::move(connection), std::move(observer), std::move(clock), metrics);
}

std::shared_ptr<BatchedUniSender> new_batched_uni_sender(QuicConnectionHandle connection,
                                                         std::shared_ptr<const SendCompletionObserver> observer,
                                                         std::shared_ptr<rt::Clock> clock,
                                                         metrics::RelayMetrics& metrics) {
    return std::make_shared<BatchedUniSender>(std::move(connection), std::move(observer), std::move(clock), metrics);
}

rt::Task<std::expected<void, AnyError>> send_batched(std::shared_ptr<BatchedUniSender> sender,
                                                     std::span<const std::uint8_t> payload) {
    // Checked before a share is taken, so a refused payload does not push other sends towards
    // batching.
    if (auto size = circuit::check_batch_payload_size(payload.size()); !size) {
        co_return std::unexpected(AnyError(size.error()));
    }
    auto admission = take_batch_admission_ordinal(sender->in_progress_sends);
    if (!admission) co_return std::unexpected(std::move(admission.error()));
    // The ordinal is the number of other sends under way: the first two get 0 and 1 and go alone,
    // a third gets 2 and is queued. A payload of 31,791 bytes goes alone whatever its ordinal.
    if (payload.size() > kLargeBatchMessageBytes || admission->ordinal < kBatchingInProgressThreshold) {
        // `admission` lives in this frame, so a direct send counts as under way until it ends. The
        // payload is lent, not copied, and must stay valid until then.
        auto direct = send_payload_direct(sender, payload);
        co_return co_await std::move(direct);
    }

    rt::Clock& clock = sender->clock();
    // The whole wait, for a queue place and then for the result. It is the
    // caller's own bound, not the message's: these messages carry no
    // signed deadline, so the checks of its batch never expire them, and a
    // message whose caller stopped waiting is dropped instead.
    const Deadline wait_deadline = clock.now() + kBatchSendStepTimeout;
    metrics::PhaseTimer capacity = sender->metrics().start_phase_timer(kBatchRow, SendPhase::SenderCapacity);
    // The place is taken before the payload is copied, so callers waiting for one hold no copy
    // yet, and the 64 places bound the copies in the buffer.
    auto acquired = acquire_queue_place(*sender, wait_deadline);
    auto permit = co_await std::move(acquired);
    capacity.finish(permit ? PhaseOutcome::succeeded : PhaseOutcome::failed);
    if (!permit) co_return std::unexpected(std::move(permit.error()));

    auto [completion, result] = rt::oneshot::channel<BatchSendResult>();
    // The message can outlive this call, which may time out while the message is still queued or
    // in a batch, so it needs bytes of its own.
    wire::BatchPayloadBuffer copy(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    const QuicConnectionHandle& connection = sender->connection();
    batch_envelope_path_trace(connection.stable_connection_id(), payload, PathTraceStage::QueueInsertionStarted,
                              std::nullopt);
    bool worker_was_running = false;
    {
        std::lock_guard lock(sender->ring_mutex);
        // The permit travels inside the message, so the place stays taken through the batch's
        // write and not just until the message leaves the buffer.
        enqueue_batch_message(sender->ring.buffer, PendingBatchMessage{
                                                       .payload = std::move(copy),
                                                       .queue_timer = sender->metrics().start_phase_timer(
                                                           kBatchRow, SendPhase::SenderResidence),
                                                       .completion = std::move(completion),
                                                       .deadline = std::nullopt,
                                                       .destination = BatchDestination(),
                                                       .permit = std::move(*permit),
                                                   });
        // Set in the same locked step as the insertion. The worker clears the flag under this lock
        // when it ends, so either it can still find the message or this producer sees false and
        // starts a new one. Of two producers that arrive together, the second already sees true,
        // so two workers are not started.
        worker_was_running = std::exchange(sender->ring.worker_running, true);
    }
    if (worker_was_running) {
        sender->worker_wakeup.notify_one();
    } else {
        start_batch_sender_worker(sender);
    }

    // The deadline set before the queue wait is used again: 3 s spent on getting a place leave 2 s
    // for the result.
    auto wait = rt::deadline(clock, wait_deadline, result.receive());
    auto delivered = co_await std::move(wait);
    // This is no proof that nothing was sent: a batch whose write has begun goes on with the
    // message in it.
    if (!delivered) co_return std::unexpected(AnyError(BatchSenderError::SendTimedOut));
    if (!*delivered) co_return std::unexpected(AnyError(BatchSenderError::StoppedBeforeDelivery));
    co_return std::move(**delivered);
}

rt::Task<std::expected<void, AnyError>> send_payload_direct(std::shared_ptr<BatchedUniSender> sender,
                                                            std::span<const std::uint8_t> payload) {
    const QuicConnectionHandle& connection = sender->connection();
    const std::uint64_t connection_id = connection.stable_connection_id();
    metrics::RelayMetrics& metrics = sender->metrics();
    rt::Clock& clock = sender->clock();
    batch_envelope_path_trace(connection_id, payload, PathTraceStage::OpenStarted, std::nullopt);
    // One deadline for the open and the write together.
    const Deadline deadline = clock.now() + kBatchSendStepTimeout;

    auto open = metrics::measure_send_phase(metrics, kDirectRow, SendPhase::QuicOpen,
                                            open_direct_stream(clock, deadline, connection));
    auto opened = co_await std::move(open);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    SendStreamHandle& stream = *opened;

    const bool sampled = batch_envelope_path_trace(connection_id, payload, PathTraceStage::StreamMember,
                                                   StreamMemberPosition{stream.id().value(), 0});
    // The deadline of the open is passed on, so an open of 4 s leaves 1 s for the write and the
    // finish. A direct payload has no emission deadline, hence the `nullopt`.
    auto write = metrics::measure_send_phase(
        metrics, kDirectRow, SendPhase::QuicWrite,
        write_stream_payload_with_deadline(clock, sampled, deadline, std::nullopt, stream, payload,
                                           [] { return AnyError(BatchSenderError::DirectSendTimedOut); }));
    auto finished_at = co_await std::move(write);
    if (!finished_at) co_return std::unexpected(std::move(finished_at.error()));

    if (sender->observer()) {
        sender->observer()->offer_transport_recovery_sample(std::move(stream), payload.size(), *finished_at, sampled);
    }
    metrics.add_sent_bytes(payload.size());
    co_return std::expected<void, AnyError>{};
}

// Each pass expires, encodes, opens, checks again and writes. A new pass is made only while
// nothing has been written: once the write has begun all paths return, so this loop does not send
// a message twice.
rt::Task<StreamBatchOutcome> send_stream_batch(std::shared_ptr<BatchedUniSender> sender, BatchDestination destination,
                                               std::vector<PendingBatchMessage> messages) {
    const QuicConnectionHandle& connection = sender->connection();
    const std::uint64_t connection_id = connection.stable_connection_id();
    metrics::RelayMetrics& metrics = sender->metrics();
    rt::Clock& clock = sender->clock();
    // Every pass either ends the batch or starts with at least one message
    // fewer (removed, or certain to be removed by the first check).
    for (;;) {
        expire_pending_messages(messages, clock.now());
        if (messages.empty()) co_return batch_outcome(std::move(destination), {}, {});
        // Taken anew on each pass, because a removed message may have held the earliest deadline.
        const std::optional<Deadline> batch_deadline = earliest_pending_deadline(messages);
        // `payload` will point into `encoded` or into the single message itself, so both must stay
        // unchanged until the write ends. A pass that loses a message after this point is
        // therefore given up, not patched.
        std::optional<korvane::wire::FinishedBuffer> encoded;
        const auto payload = stream_payload(messages, encoded);
        if (!payload)
            co_return batch_outcome(std::move(destination), std::move(messages), std::unexpected(payload.error()));

        metrics::PhaseTimer open_timer = metrics.start_phase_timer(kBatchRow, SendPhase::QuicOpen);
        if (metrics::packet_trace_enabled())
            trace_batch_messages(connection_id, messages, PathTraceStage::OpenStarted, std::nullopt);
        // With the batch's deadline 2 s away the open waits 2 s at most; with none, or a later one
        // than 5 s, it waits 5 s. The 5 s start again on each pass.
        auto open = open_stream_before(
            clock, circuit::earlier_deadline(clock.now() + kBatchSendStepTimeout, batch_deadline), connection);
        StreamOpenOutcome opened = co_await std::move(open);
        open_timer.finish(opened && *opened ? PhaseOutcome::succeeded : PhaseOutcome::failed);
        if (!opened) {
            // Here the batch's deadline has passed, so the open may be tried again for the rest:
            // with deadlines at 2 s and 9 s the first open ends at 2 s, the next pass removes the
            // first message, and the second gets a new open until 7 s.
            if (deadline_passed(batch_deadline, clock.now())) continue;
            co_return batch_outcome(std::move(destination), std::move(messages),
                                    std::unexpected(AnyError(BatchSenderError::StreamTimedOut)));
        }
        if (!*opened) {
            co_return batch_outcome(std::move(destination), std::move(messages),
                                    std::unexpected(AnyError(std::move(opened->error()))));
        }
        SendStreamHandle& stream = **opened;

        // The open took time: a batch that lost a message meanwhile is
        // encoded again rather than written with it.
        const std::size_t before_open = messages.size();
        expire_pending_messages(messages, clock.now());
        // The check only removes messages, so an unchanged count means the encoded bytes still
        // match the batch.
        if (messages.size() != before_open) {
            reset_abandoned(stream);
            continue;
        }
        // The clock is read again, and the deadline may fall between the two reads with no message
        // removed yet. The write would start too late, so the pass is given up.
        if (deadline_passed(batch_deadline, clock.now())) {
            reset_abandoned(stream);
            expire_pending_messages(messages, clock.now());
            if (messages.empty()) co_return batch_outcome(std::move(destination), {}, {});
            continue;
        }

        bool traced = false;
        if (metrics::packet_trace_enabled())
            traced = trace_batch_messages(connection_id, messages, PathTraceStage::StreamMember, stream.id().value());
        metrics::PhaseTimer write_timer = metrics.start_phase_timer(kBatchRow, SendPhase::QuicWrite);
        // The write gets 5 s of its own, however long the open took. The batch's deadline is
        // passed separately, so that a failure can be told as an expiry or as a time-out.
        auto write = write_stream_payload_with_deadline(clock, traced, clock.now() + kBatchSendStepTimeout,
                                                        batch_deadline, stream, *payload,
                                                        [] { return AnyError(BatchSenderError::StreamTimedOut); });
        auto finished_at = co_await std::move(write);
        write_timer.finish(finished_at ? PhaseOutcome::succeeded : PhaseOutcome::failed);

        if (finished_at) {
            // The observer is told the size of the whole stream, batch framing included, while the
            // metric sums the messages' encoded lengths. That sum must be made before `messages`
            // is moved into the outcome.
            const std::uint64_t stream_bytes = payload->size();
            if (sender->observer()) {
                sender->observer()->offer_transport_recovery_sample(std::move(stream), stream_bytes, *finished_at,
                                                                    traced);
            }
            std::uint64_t sent = 0;
            for (const PendingBatchMessage& message : messages)
                sent += wire::encoded_len(message.payload);
            metrics.add_sent_bytes(sent);
            co_return batch_outcome(std::move(destination), std::move(messages), {});
        }
        // Part of the batch may already be on the wire, so there is no new pass. With deadlines at
        // 1 s and 8 s and a write that fails at 1 s, the first message is answered with its expiry
        // and the second with `AbortedAfterExpiry`.
        if (deadline_passed(batch_deadline, clock.now())) {
            expire_pending_messages(messages, clock.now());
            co_return batch_outcome(std::move(destination), std::move(messages),
                                    std::unexpected(AnyError(BatchSenderError::AbortedAfterExpiry)));
        }
        co_return batch_outcome(std::move(destination), std::move(messages), std::unexpected(finished_at.error()));
    }
}

}  // namespace korvane::relay::transport
