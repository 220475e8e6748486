/*
 * Groups queued messages into per-destination batches and hands them out in turn. Enqueueing puts
 * a destination on the ring, taking a batch moves it from the ring to `in_flight`, and releasing
 * it puts it back if messages are waiting. Each destination thus has at most one batch out at a
 * time, and the caller must release every batch it took or that destination stays blocked. The
 * last two functions work on a batch already taken and do not touch the buffer.
 */
#include "relay/transport/batched_uni_sender/batch_send_buffer.hpp"

#include <limits>

namespace korvane::relay::transport {

namespace {

// The highest estimate to which the batch overhead can still be added without wrapping.
constexpr std::uint64_t kLargestEstimate = std::numeric_limits<std::uint64_t>::max() - kBatchOverheadBytes;

// Whether `candidate` may join a batch that holds `taken` messages with
// `total` unread bytes and is led by `first`.
bool joins_batch(const PendingBatchMessage& first, std::size_t taken, std::uint64_t total, bool total_overflowed,
                 const PendingBatchMessage& candidate, bool size_limited, std::uint64_t limit) {
    // Holds even without a size limit: a first message of 31,790 bytes may be joined, one of
    // 31,791 travels alone.
    if (wire::encoded_len(first.payload) > kLargeBatchMessageBytes) return false;
    if (wire::encoded_len(candidate.payload) > kLargeBatchMessageBytes) return false;
    if (!size_limited) return true;
    std::uint64_t estimate = 0;
    // `total` already includes the candidate but `taken` does not, hence the + 1. With 2 messages
    // taken and a total of 3,000, the estimate is 3,000 + 192, and 3,320 with the batch overhead,
    // so a limit of 3,320 admits the candidate and 3,319 does not.
    if (total_overflowed || __builtin_add_overflow(total, kBatchMessageOverheadBytes * (taken + 1), &estimate) ||
        estimate > kLargestEstimate) {
        return false;
    }
    return estimate + kBatchOverheadBytes <= limit;
}

}  // namespace

void enqueue_batch_message(BatchSendBuffer& buffer, PendingBatchMessage message) {
    // Copied first, because the message is moved into the queue on the next line.
    BatchDestination destination = message.destination;
    buffer.queues[destination].push_back(std::move(message));
    // release_batch_destination puts it back on the ring later; joining now would allow a second
    // batch in parallel.
    if (buffer.in_flight.contains(destination)) return;
    if (!buffer.ring_members.insert(destination).second) return;
    buffer.ring.push_back(std::move(destination));
}

std::optional<TakenBatch> take_next_batch(BatchSendBuffer& buffer, bool size_limited, std::uint64_t limit) {
    while (!buffer.ring.empty()) {
        BatchDestination destination = std::move(buffer.ring.front());
        buffer.ring.pop_front();
        buffer.ring_members.erase(destination);
        const auto queue = buffer.queues.find(destination);
        if (queue == buffer.queues.end()) continue;

        std::deque<PendingBatchMessage>& pending = queue->second;
        TakenBatch batch{destination, {}};
        batch.messages.reserve(kBatchMessageLimit);
        std::uint64_t total = 0;
        while (batch.messages.size() < kBatchMessageLimit && !pending.empty()) {
            PendingBatchMessage& candidate = pending.front();
            std::uint64_t with_candidate = 0;
            const bool overflowed =
                __builtin_add_overflow(total, wire::encoded_len(candidate.payload), &with_candidate);
            // Tested before the fit, so an abandoned message neither uses up room nor ends the
            // batch.
            if (candidate.abandoned()) {
                pending.pop_front();
                continue;
            }
            // The first message skips the fit test, since one larger than the limit could
            // otherwise never leave.
            if (!batch.messages.empty() && !joins_batch(batch.messages.front(), batch.messages.size(), with_candidate,
                                                        overflowed, candidate, size_limited, limit)) {
                // The candidate stays at the front of its queue and can lead a later batch.
                break;
            }
            candidate.queue_timer.finish(metrics::PhaseOutcome::succeeded);
            batch.messages.push_back(std::move(candidate));
            pending.pop_front();
            total = with_candidate;
        }
        // An emptied queue must go, because release_batch_destination takes an existing entry to
        // mean that messages wait.
        if (pending.empty()) buffer.queues.erase(queue);
        // Every message was abandoned, so the destination is not marked in flight and the next one
        // gets its turn.
        if (batch.messages.empty()) continue;
        buffer.in_flight.insert(destination);
        return batch;
    }
    return std::nullopt;
}

void release_batch_destination(BatchSendBuffer& buffer, const BatchDestination& destination) {
    buffer.in_flight.erase(destination);
    if (!buffer.queues.contains(destination)) return;
    if (!buffer.ring_members.insert(destination).second) return;
    buffer.ring.push_back(destination);
}

void expire_pending_messages(std::vector<PendingBatchMessage>& batch, circuit::Deadline now) {
    std::size_t kept = 0;
    for (PendingBatchMessage& message : batch) {
        if (message.abandoned()) continue;
        if (auto alive = circuit::check_emission_deadline(message.deadline, now); !alive) {
            (void)std::move(message.completion).send(std::unexpected(AnyError(alive.error())));
            continue;
        }
        // Closes gaps in place: if the second of four messages is dropped, the third moves to slot
        // 1 and the fourth to slot 2. The test avoids moving a message onto itself while nothing
        // has been dropped yet.
        if (&batch[kept] != &message) batch[kept] = std::move(message);
        ++kept;
    }
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(kept), batch.end());
}

std::optional<circuit::Deadline> earliest_pending_deadline(const std::vector<PendingBatchMessage>& batch) {
    std::optional<circuit::Deadline> earliest;
    for (const PendingBatchMessage& message : batch) {
        // Messages without a deadline are passed over, so the result is empty when none has one.
        if (message.deadline && (!earliest || *message.deadline < *earliest)) earliest = message.deadline;
    }
    return earliest;
}

}  // namespace korvane::relay::transport
