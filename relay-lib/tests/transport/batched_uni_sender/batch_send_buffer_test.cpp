// The batched sender's buffer without a connection: round-robin order of
// destinations, the cut of a batch (32 messages, the 31,790-byte rule, the
// pacing budget), abandoned messages, destinations in flight, and the
// checks a taken batch gets (expiry, abandonment, earliest deadline).
#include "relay/transport/batched_uni_sender/batch_send_buffer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/metrics/relay_metrics.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Optional, so a test can drop one to play a producer that gave up.
using Waiting = std::optional<rt::oneshot::Receiver<BatchSendResult>>;

// The two ends of one queued message. The receiver has to be kept for as long as the message
// should count as wanted, because dropping it marks the message as abandoned.
struct Queued {
    PendingBatchMessage message;
    Waiting result;
};

// A message of `size` bytes (each byte `tag`) for `destination`.
Queued message(std::size_t size, BatchDestination destination = {}, std::optional<circuit::Deadline> deadline = {},
               std::uint8_t tag = 0) {
    // Each message gets its own channel: the completion end travels with the message, and the
    // receiving end stays with the test as its producer.
    auto [completion, result] = rt::oneshot::channel<BatchSendResult>();
    PendingBatchMessage pending{
        .payload = wire::BatchPayloadBuffer(std::vector<std::uint8_t>(size, tag)),
        .queue_timer = {},
        .completion = std::move(completion),
        .deadline = deadline,
        .destination = std::move(destination),
        .permit = {},
    };
    return Queued{std::move(pending), std::move(result)};
}

// Each call gives a different destination although every one points to a 0: they are told apart by
// the pointer, not by the value behind it.
BatchDestination destination() {
    return BatchDestination(std::make_shared<const int>(0));
}

// Queues messages of the given sizes for `to`; their receivers.
std::vector<Waiting> enqueue(BatchSendBuffer& buffer, const BatchDestination& to,
                             const std::vector<std::size_t>& sizes) {
    std::vector<Waiting> results;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The index becomes the tag in every payload byte, so a test can read arrival order from a
        // message's first byte. Tags would repeat after 256 messages.
        Queued queued = message(sizes[i], to, std::nullopt, static_cast<std::uint8_t>(i));
        enqueue_batch_message(buffer, std::move(queued.message));
        results.push_back(std::move(queued.result));
    }
    return results;
}

std::vector<std::size_t> sizes_of(const TakenBatch& batch) {
    std::vector<std::size_t> sizes;
    for (const auto& m : batch.messages)
        sizes.push_back(wire::encoded_len(m.payload));
    return sizes;
}

// Each destination has 40 messages, so the first round takes 32 from each and the second the
// remaining 8, starting at tag 32. Releasing in the order a, b, c is what makes the second round
// follow that order again.
TEST(BatchSendBuffer, DestinationsTakeTurnsThirtyTwoAtATime) {
    BatchSendBuffer buffer;
    const BatchDestination a = destination(), b = destination(), c = destination();
    std::vector<std::vector<Waiting>> waiting;
    for (const auto& to : {a, b, c})
        waiting.push_back(enqueue(buffer, to, std::vector<std::size_t>(40, 100)));

    for (const auto& expected : {a, b, c}) {
        auto batch = take_next_batch(buffer, false, 0);
        ASSERT_TRUE(batch);
        EXPECT_TRUE(batch->destination == expected);
        EXPECT_EQ(batch->messages.size(), 32u);
        // Arrival order: the tags count up from 0.
        EXPECT_EQ(batch->messages.front().payload.unread()[0], 0);
        EXPECT_EQ(batch->messages.back().payload.unread()[0], 31);
    }
    // All three are in flight: nothing until one is released.
    EXPECT_FALSE(take_next_batch(buffer, false, 0));
    for (const auto& to : {a, b, c})
        release_batch_destination(buffer, to);
    for (const auto& expected : {a, b, c}) {
        auto batch = take_next_batch(buffer, false, 0);
        ASSERT_TRUE(batch);
        EXPECT_TRUE(batch->destination == expected);
        EXPECT_EQ(batch->messages.size(), 8u);
        EXPECT_EQ(batch->messages.front().payload.unread()[0], 32);
    }
    // The queues are drained by now, but the three destinations still count as in flight. The
    // releases below must clear those marks without putting an empty destination back on the ring.
    EXPECT_FALSE(take_next_batch(buffer, false, 0));
    for (const auto& to : {a, b, c})
        release_batch_destination(buffer, to);
    EXPECT_TRUE(buffer.ring.empty());
    EXPECT_TRUE(buffer.queues.empty());
    EXPECT_TRUE(buffer.in_flight.empty());
}

TEST(BatchSendBuffer, BatchesAreCutByTheLargeMessageRuleAndThePacingBudget) {
    const struct {
        const char* what;
        std::vector<std::size_t> queued;
        bool size_limited;
        // Read only while `size_limited` is true: the last row sets 10 with the flag off, and 32
        // messages of 300 bytes still leave together.
        std::uint64_t limit;
        std::vector<std::vector<std::size_t>> batches;
    } rows[] = {
        {"two at the bound join", {31'790, 31'790}, false, 0, {{31'790, 31'790}}},
        {"one byte above the bound goes alone", {100, 31'791, 100}, false, 0, {{100}, {31'791}, {100}}},
        {"a large first message takes no second", {40'000, 100}, false, 0, {{40'000}, {100}}},
        {"a large first message goes even over budget", {40'000, 100}, true, 1'000, {{40'000}, {100}}},
        // 300 + 300 + 2 x 64 + 128 = 856 fits; a third would make 1,220.
        {"the budget takes two of 300 bytes", {300, 300, 300}, true, 1'000, {{300, 300}, {300}}},
        {"a budget below one message still takes it", {300, 300}, true, 10, {{300}, {300}}},
        {"no budget while unlimited",
         std::vector<std::size_t>(33, 300),
         false,
         10,
         {std::vector<std::size_t>(32, 300), {300}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        BatchSendBuffer buffer;
        // The receivers are held until the row ends; without them the messages would be dropped as
        // abandoned and no batch would come out.
        const auto waiting = enqueue(buffer, {}, row.queued);
        std::vector<std::vector<std::size_t>> batches;
        // Each batch is released before the next take. All messages of a row share one
        // destination, so without the release the second take would return nothing and the loop
        // would stop after one batch.
        while (auto batch = take_next_batch(buffer, row.size_limited, row.limit)) {
            batches.push_back(sizes_of(*batch));
            release_batch_destination(buffer, batch->destination);
        }
        // Comparing the nested lists checks the cuts and the order together, and also that no
        // message was lost or sent twice.
        EXPECT_EQ(batches, row.batches);
    }
}

// `gone` was queued first and so is at the front of the ring, but both its messages are abandoned.
// A single take has to pass over it and still return a batch for `live`, not come back empty.
TEST(BatchSendBuffer, AbandonedMessagesAreDroppedWhileTaking) {
    BatchSendBuffer buffer;
    const BatchDestination gone = destination(), live = destination();
    enqueue(buffer, gone, {100, 100});  // receivers dropped at once
    auto waiting = enqueue(buffer, live, {100, 200, 300});
    waiting[1].reset();  // the 200-byte message's producer gave up

    auto batch = take_next_batch(buffer, false, 0);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->destination == live);
    EXPECT_EQ(sizes_of(*batch), (std::vector<std::size_t>{100, 300}));
    // The skipped destination's queue is erased, not left behind empty.
    EXPECT_FALSE(buffer.queues.contains(gone));
    EXPECT_TRUE(buffer.ring.empty());
}

TEST(BatchSendBuffer, DestinationInFlightRejoinsTheBackOfTheRingOnRelease) {
    BatchSendBuffer buffer;
    const BatchDestination a = destination(), b = destination();
    auto first = enqueue(buffer, a, {100});
    auto batch = take_next_batch(buffer, false, 0);
    ASSERT_TRUE(batch && batch->destination == a);

    // These messages arrive while `a` is in flight, so they wait in its queue and `a` stays off
    // the ring. That keeps a second batch for `a` from starting before the first is released.
    auto later = enqueue(buffer, a, {100, 100});
    auto other = enqueue(buffer, b, {100});
    // Queued twice, yet on the ring once; `a` waits for its release.
    ASSERT_EQ(buffer.ring.size(), 1u);
    EXPECT_TRUE(buffer.ring.front() == b);
    EXPECT_FALSE(buffer.ring_members.contains(a));

    release_batch_destination(buffer, a);
    ASSERT_EQ(buffer.ring.size(), 2u);
    EXPECT_TRUE(buffer.ring.back() == a);
    auto next = take_next_batch(buffer, false, 0);
    // `b` goes first although its message was queued after those of `a`, because `a` joined the
    // ring only on its release.
    ASSERT_TRUE(next && next->destination == b);
    next = take_next_batch(buffer, false, 0);
    ASSERT_TRUE(next && next->destination == a);
    EXPECT_EQ(next->messages.size(), 2u);
}

TEST(BatchSendBuffer, ATakenMessageRecordsItsTimeInTheBuffer) {
    metrics::RelayMetrics metrics;
    BatchSendBuffer buffer;
    std::vector<Waiting> waiting;
    for (int i = 0; i < 2; ++i) {
        Queued queued = message(100);
        // Set before queueing, as `message` leaves the timer empty and the timer has to cover the
        // whole stay in the buffer.
        queued.message.queue_timer = metrics.start_phase_timer(metrics::SendPathKind::UnmanagedQueuedTransport,
                                                               metrics::SendPhase::SenderResidence);
        enqueue_batch_message(buffer, std::move(queued.message));
        waiting.push_back(std::move(queued.result));
    }
    waiting[1].reset();
    // One take settles both timers: the message handed out counts as succeeded, the one whose
    // receiver is gone as cancelled.
    ASSERT_TRUE(take_next_batch(buffer, false, 0));
    // The snapshot is one flat array with a block of phases for each path kind, so the index is
    // row times phase count plus phase.
    const std::size_t row = static_cast<std::size_t>(metrics::SendPathKind::UnmanagedQueuedTransport);
    const auto cell =
        metrics.snapshot_phase_histograms()[row * metrics::send_phase_count +
                                            static_cast<std::size_t>(metrics::SendPhase::SenderResidence)];
    EXPECT_EQ(cell.succeeded, 1u);
    EXPECT_EQ(cell.cancelled, 1u);
}

TEST(BatchSendBuffer, ExpiryAnswersPassedDeadlinesAndDropsAbandonedMessages) {
    // Taken once and passed in, so the message whose deadline equals `now` tests the boundary
    // exactly, whatever time the test itself needs.
    const circuit::Deadline now = std::chrono::steady_clock::now();
    std::vector<PendingBatchMessage> batch;
    std::vector<Waiting> results;
    const std::optional<circuit::Deadline> deadlines[] = {now + 1s, now, std::nullopt, now - 1s, now + 2s};
    for (std::size_t i = 0; i < std::size(deadlines); ++i) {
        Queued queued = message(10, {}, deadlines[i], static_cast<std::uint8_t>(i));
        batch.push_back(std::move(queued.message));
        results.push_back(std::move(queued.result));
    }
    // The message without a deadline is ignored here; it does not count as the earliest.
    EXPECT_EQ(earliest_pending_deadline(batch), now - 1s);
    results[4].reset();

    // Messages 1 and 3 are answered and removed, a deadline equal to `now` counting as passed.
    // Message 4 goes because its receiver is gone, though its deadline is 2 s ahead. Messages 0
    // and 2 stay, in order.
    expire_pending_messages(batch, now);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].payload.unread()[0], 0);
    EXPECT_EQ(batch[1].payload.unread()[0], 2);
    for (const std::size_t expired : {1, 3}) {
        auto answer = results[expired]->try_receive();
        ASSERT_TRUE(answer) << expired;
        // The outer result says that an answer arrived; the inner one has to be an error.
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().message(), "signed packet expired before transport emission");
    }
    // `empty` shows that message 0 is still pending and has not been answered.
    EXPECT_EQ(results[0]->try_receive().error(), rt::TryRecvError::empty);
    EXPECT_EQ(earliest_pending_deadline(batch), now + 1s);
    // Removing message 0 leaves only the one without a deadline, so there is no earliest deadline
    // to report.
    batch.erase(batch.begin());
    EXPECT_EQ(earliest_pending_deadline(batch), std::nullopt);
}

}  // namespace
}  // namespace korvane::relay::transport
