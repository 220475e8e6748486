// The queue between the producers of a batched unidirectional sender and
// its worker: one first-in first-out queue of pending messages per
// destination, a round-robin ring of the destinations that have messages
// and no batch in flight, and the rule that cuts a destination's next batch
// (at most 32 messages, a large message alone, and, while the connection
// paces its stream data, no more than its pacing quantum). Also the checks a
// taken batch gets before each write: messages past their deadline or whose
// producer stopped waiting leave it.
//
// Nothing here locks or waits: the sender keeps the buffer behind its own
// mutex, which producers and the worker take around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/semaphore.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/errors/any_error.hpp"
#include "relay/metrics/phase_timer.hpp"
#include "relay/wire/batch_payload_buffer.hpp"

namespace korvane::relay::transport {

// At most this many messages leave in one batch.
inline constexpr std::size_t kBatchMessageLimit = 32;
// A message with more unread bytes than this only ever leads a batch, and
// a batch it leads takes no second message.
inline constexpr std::size_t kLargeBatchMessageBytes = 31'790;
// What a batch costs beyond its messages' bytes, for the pacing budget: 64
// bytes per message and 128 for the batch.
inline constexpr std::uint64_t kBatchMessageOverheadBytes = 64;
inline constexpr std::uint64_t kBatchOverheadBytes = 128;

// What a producer learns of its message.
using BatchSendResult = std::expected<void, AnyError>;

// What messages are grouped by: none, or a target the messages share,
// compared by identity (the same shared object), never by content.
class BatchDestination {
public:
    BatchDestination() = default;
    explicit BatchDestination(std::shared_ptr<const void> target) : target_(std::move(target)) {}

    bool is_none() const { return target_ == nullptr; }
    const void* identity() const { return target_.get(); }
    friend bool operator==(const BatchDestination& a, const BatchDestination& b) {
        return a.identity() == b.identity();
    }

private:
    std::shared_ptr<const void> target_;
};

struct BatchDestinationHash {
    std::size_t operator()(const BatchDestination& destination) const {
        return std::hash<const void*>{}(destination.identity());
    }
};

// One queued message.
struct PendingBatchMessage {
    // Only the unread part is sent.
    wire::BatchPayloadBuffer payload;
    // Time spent in the buffer; finished when the message is taken into a
    // batch, recorded as cancelled when it is dropped before.
    metrics::PhaseTimer queue_timer;
    // Where the producer waits for the result; a closed one means the
    // producer stopped waiting.
    platform::runtime::oneshot::Sender<BatchSendResult> completion;
    // Past it the message must not be written.
    std::optional<circuit::Deadline> deadline;
    BatchDestination destination;
    // The producer's place in the sender's bounded queue, given back when
    // the message is dropped.
    platform::runtime::SemaphorePermit permit;

    bool abandoned() const { return completion.is_closed(); }
};

// A destination's batch: 1 to 32 messages in arrival order.
struct TakenBatch {
    BatchDestination destination;
    std::vector<PendingBatchMessage> messages;
};

// Invariants: a destination on `ring` is in `ring_members` and not in
// `in_flight`; it is on `ring` only while `queues` holds messages for it; a
// destination with queued messages is on `ring` or in `in_flight`.
struct BatchSendBuffer {
    std::deque<BatchDestination> ring;
    std::unordered_map<BatchDestination, std::deque<PendingBatchMessage>, BatchDestinationHash> queues;
    std::unordered_set<BatchDestination, BatchDestinationHash> ring_members;
    std::unordered_set<BatchDestination, BatchDestinationHash> in_flight;
};

// Appends `message` to its destination's queue; the destination joins the
// back of the ring unless it is in flight or already there.
void enqueue_batch_message(BatchSendBuffer& buffer, PendingBatchMessage message);

// The next destination's batch, in ring order; none when no destination
// has a message left. Messages whose producer stopped waiting are dropped
// on the way. The first message is always taken; `size_limited`: later
// ones only while the batch's estimated size stays within `limit` bytes.
// The destination is in flight until released.
std::optional<TakenBatch> take_next_batch(BatchSendBuffer& buffer, bool size_limited, std::uint64_t limit);

// The destination's batch has ended: it takes part in the ring again, at
// its back, if messages arrived meanwhile.
void release_batch_destination(BatchSendBuffer& buffer, const BatchDestination& destination);

// Removes, keeping the order of the rest, every message whose deadline is
// at or before `now` (its producer gets "signed packet expired before
// transport emission") and every message whose producer stopped waiting
// (dropped without a result).
void expire_pending_messages(std::vector<PendingBatchMessage>& batch, circuit::Deadline now);

// The earliest deadline among the messages that have one.
std::optional<circuit::Deadline> earliest_pending_deadline(const std::vector<PendingBatchMessage>& batch);

}  // namespace korvane::relay::transport
