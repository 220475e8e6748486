// The batched sender against the testbed's relay on loopback, whose sink
// records every stream the client opens: the choice between a stream of a
// message's own and the batch, batches queued behind the one in flight,
// a message left behind by its caller, a batch error reaching that batch
// only, many senders at once, the time-outs on a manual clock, the trace
// of a sampled envelope and the sender a connection is installed with.
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/clock.hpp"
#include "quic/errors/stream_errors.hpp"
#include "relay/transport/batch_sender_error.hpp"
#include "relay/transport/emission_gate/batch_admission.hpp"
#include "relay/wire/stream_batch.hpp"
#include "support/relay_client.hpp"
#include "support/traced_envelopes.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using metrics::RelayMetrics;
using metrics::SendPathKind;
using metrics::SendPhase;
using test::eventually;
using test::start_relay;
using testbed::relay::Records;
using testbed::server::MessageKind;
using testbed::server::Scenario;
using testbed::server::StreamRecord;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// Callers vary the offset to tell messages of equal size apart, as 1'000, 2'000 and 3'000 for
// three messages of 100 bytes whose order or absence is checked later.
Bytes message_of(std::size_t size, std::uint64_t offset = 0) {
    return test::pattern_message(size, offset);
}

// Succeeded/failed/cancelled of a cell of the direct and the queued row.
std::string direct(const RelayMetrics& metrics, SendPhase phase) {
    return test::phase_outcomes(metrics, SendPathKind::UnmanagedDirectTransport, phase);
}
// The three numbers are per operation, not per message: one stream that carries three messages
// adds one to the open and write cells, while the capacity and residence cells count messages.
std::string queued(const RelayMetrics& metrics, SendPhase phase) {
    return test::phase_outcomes(metrics, SendPathKind::UnmanagedQueuedTransport, phase);
}
// Counts streams the batch path opened, including one opened and then given up unwritten, so it
// can be higher than the number of batches that were written.
std::uint64_t queued_opens(const RelayMetrics& metrics) {
    return test::phase_cell(metrics, SendPathKind::UnmanagedQueuedTransport, SendPhase::QuicOpen).succeeded;
}

// The messages a stream carried: its stream batch's, or its bytes alone.
std::vector<Bytes> messages_of(const StreamRecord& stream) {
    // A batch that holds one message leaves without batch framing, so a stream of another kind is
    // taken as a single message whether it came from the direct or the queued path.
    if (stream.kind != MessageKind::StreamBatch) return {stream.bytes};
    auto batch = wire::read_stream_batch(stream.bytes);
    // Both layers of the reader's result have to hold a value before size() is reached. The empty
    // list returned otherwise also makes the caller's comparison fail, beside the failure added
    // here.
    if (!batch || !*batch) {
        ADD_FAILURE() << "stream " << stream.id << " is not a readable stream batch";
        return {};
    }
    // The messages are copied into vectors of their own, because the decoded batch ends with this
    // function.
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < (*batch)->size(); ++i) {
        const auto message = (*batch)->message(i);
        out.emplace_back(message.begin(), message.end());
    }
    return out;
}

// Sender and message are taken by value so that they live in the coroutine's frame for as long as
// the send is suspended. A reference to a test's local could dangle, since the task runs on after
// spawn returns.
rt::Task<BatchSendResult> send_copy(std::shared_ptr<BatchedUniSender> sender, Bytes message) {
    co_return co_await send_batched(std::move(sender), message);
}

// Sends one after another: the next message starts when the previous one has its result, so a task
// has at most one message under way. The first error ends the task and skips the messages after
// it.
rt::Task<BatchSendResult> send_several(std::shared_ptr<BatchedUniSender> sender, std::vector<Bytes> messages) {
    for (const Bytes& message : messages) {
        auto sent = co_await send_batched(sender, message);
        if (!sent) co_return sent;
    }
    // Reached when every message succeeded, and also for an empty list.
    co_return BatchSendResult{};
}

// Fixture that builds its sender by hand on the client's connection, so that a test chooses the
// clock and the metrics. A test calls start first, then hold_sends if it wants the batch path,
// then spawn_send, and steers the relay's stream credit while the sends wait.
class BatchedUniSenderTest : public test::RelayClientTest {
protected:
    // The held admissions go before the sender whose count they were taken on, and both go before
    // the base class takes down what it owns.
    ~BatchedUniSenderTest() override {
        held_.clear();
        sender_.reset();
    }

    // A client connected to a relay playing `scenario`, and a sender on its
    // connection whose waits run on `clock`; false (with a failure) when
    // the connection failed.
    bool start(Scenario scenario, std::shared_ptr<rt::Clock> clock, RelayMetrics& metrics) {
        // Calling start again within a test replaces the relay, the client and the sender.
        // Admissions held on the old sender stay in held_, so a test that loops clears them first.
        relay_ = start_relay(std::move(scenario));
        // The order matters: a relay that did not start is not dereferenced, and the sender below
        // needs the connection that connect sets up.
        if (!relay_ || !connect(*relay_)) return false;
        sender_ = new_batched_uni_sender(*client_->connection, client_->completion_observer, std::move(clock), metrics);
        return true;
    }
    // The short form counts into the fixture's metrics_, which add up over the whole test. Tests
    // that loop over rows pass fresh metrics instead.
    bool start(Scenario scenario = {}, std::shared_ptr<rt::Clock> clock = rt::system_clock()) {
        return start(std::move(scenario), std::move(clock), metrics_);
    }

    // Plays `count` sends under way, so the next messages are batched.
    void hold_sends(std::size_t count) {
        // The admissions stay counted until held_ is cleared. With two held, the next message
        // finds two sends under way and is batched; with none or one held it gets a stream of its
        // own.
        for (std::size_t i = 0; i < count; ++i)
            held_.push_back(std::move(*take_batch_admission_ordinal(sender_->in_progress_sends)));
    }

    // The task shares ownership of the sender. Aborting the returned handle plays a caller that
    // stops waiting.
    rt::JoinHandle<BatchSendResult> spawn_send(Bytes message) {
        return runtime_.spawn(send_copy(sender_, std::move(message)));
    }

    // The send's result; a send that did not return is the test's failure.
    BatchSendResult join(rt::JoinHandle<BatchSendResult>& send) {
        // Two layers wrap the send's own result: whether the wait ended and whether the task ran
        // to its end. A send that returned an error passes both, so ASSERT_TRUE(join(send)) tests
        // the send itself.
        auto joined = runtime_.block_on(send.join());
        if (!joined || !*joined) {
            ADD_FAILURE() << "the send did not return";
            return std::unexpected(AnyError(BatchSenderError::StoppedBeforeDelivery));
        }
        return std::move(**joined);
    }

    // Whether the worker took everything queued and waits on its batch.
    bool batch_taken() {
        // Both conditions are needed: an empty queue also describes a message that has not arrived
        // yet, and a running worker may still have messages to take.
        return eventually([&] { return sender_->queued_messages() == 0 && sender_->worker_running(); });
    }

    // A stream counts as ended by its FIN or by a reset, so streams given up unwritten belong in
    // the count. It looks at the first connection and gives up after ten seconds.
    bool streams_ended(std::size_t count) {
        return relay_->wait_until(
            [count](const Records& records) { return records.front().client_streams_ended >= count; }, 10'000ms);
    }

    // Reads how many finished streams the completion observer was offered; a client without an
    // observer, or an observer without shared state, gives 0.
    std::uint64_t offered_streams() const {
        const CompletionObserverShared* shared =
            client_->completion_observer ? client_->completion_observer->shared() : nullptr;
        return shared ? shared->counters().eligible_finished_streams : 0;
    }

    std::unique_ptr<testbed::relay::TestRelay> relay_;
    // Declared before sender_, which is handed a reference to it, so members are destroyed in the
    // order that keeps the metrics longer than this pointer to the sender.
    RelayMetrics metrics_;
    std::shared_ptr<BatchedUniSender> sender_;
    std::vector<BatchAdmission> held_;
};

// Both rows lie below the threshold of two. The metrics tell the paths apart, since a batch of one
// would put the same bare bytes on the stream.
TEST_F(BatchedUniSenderTest, FewerThanTwoSendsUnderWayGiveAMessageItsOwnStream) {
    for (const std::size_t under_way : {0u, 1u}) {
        SCOPED_TRACE(under_way);
        // Drops the admission of the previous row while the sender it was taken on still exists;
        // start replaces that sender.
        held_.clear();
        // Fresh metrics for each row let the cells below be checked as exact counts for one send.
        RelayMetrics metrics;
        ASSERT_TRUE(start({}, rt::system_clock(), metrics));
        hold_sends(under_way);
        const Bytes message = message_of(100);
        auto send = spawn_send(message);
        ASSERT_TRUE(join(send));
        ASSERT_TRUE(streams_ended(1));

        const auto record = relay_->connection(0);
        ASSERT_EQ(record->streams.size(), 1u);
        EXPECT_EQ(record->streams[0].kind, MessageKind::SingleMessage);
        EXPECT_EQ(record->streams[0].bytes, message);
        EXPECT_EQ(direct(metrics, SendPhase::QuicOpen), "1/0/0");
        EXPECT_EQ(direct(metrics, SendPhase::QuicWrite), "1/0/0");
        EXPECT_EQ(queued(metrics, SendPhase::SenderResidence), "0/0/0");
        EXPECT_EQ(metrics.byte_counts().total, 100u);
        EXPECT_EQ(offered_streams(), 1u);
        // The send's share of the count went back with it.
        EXPECT_EQ(sender_->in_progress_sends.load(), under_way);
        // A direct send runs in the caller's own task and starts no worker.
        EXPECT_FALSE(sender_->worker_running());
    }
}

// Without stream credit the lead message is taken as a batch of its own and waits for a stream,
// which gives three more messages time to gather behind it. Credit for two streams then lets the
// lead out on the first and the other three together on the second.
TEST_F(BatchedUniSenderTest, MessagesQueuedBehindTheBatchInFlightLeaveAsOneStreamBatch) {
    ASSERT_TRUE(start(testbed::server::no_stream_credit()));
    hold_sends(2);
    const Bytes first = message_of(100, 0);
    auto lead = spawn_send(first);
    ASSERT_TRUE(batch_taken());
    const std::vector<Bytes> behind = {message_of(100, 1'000), message_of(200, 2'000), message_of(300, 3'000)};
    std::vector<rt::JoinHandle<BatchSendResult>> sends;
    for (const Bytes& message : behind) {
        sends.push_back(spawn_send(message));
        // Waiting until each message is in the queue before spawning the next fixes their order.
        // Spawned together, the tasks could queue in another order and the comparison with behind
        // would fail.
        ASSERT_TRUE(eventually([&] { return sender_->queued_messages() == sends.size(); }));
    }
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 2));
    ASSERT_TRUE(join(lead));
    for (auto& send : sends)
        ASSERT_TRUE(join(send));
    ASSERT_TRUE(streams_ended(2));

    const auto record = relay_->connection(0);
    ASSERT_EQ(record->streams.size(), 2u);
    // A batch of one is the message's bytes alone.
    EXPECT_EQ(record->streams[0].kind, MessageKind::SingleMessage);
    EXPECT_EQ(record->streams[0].bytes, first);
    EXPECT_EQ(record->streams[1].kind, MessageKind::StreamBatch);
    EXPECT_EQ(messages_of(record->streams[1]), behind);
    EXPECT_TRUE(record->streams[1].fin);

    EXPECT_EQ(direct(metrics_, SendPhase::QuicOpen), "0/0/0");
    // Four messages each took a queue place and left the queue, but they needed two streams: one
    // for the lead and one for the three behind it.
    EXPECT_EQ(queued(metrics_, SendPhase::SenderCapacity), "4/0/0");
    EXPECT_EQ(queued(metrics_, SendPhase::SenderResidence), "4/0/0");
    EXPECT_EQ(queued(metrics_, SendPhase::QuicOpen), "2/0/0");
    EXPECT_EQ(queued(metrics_, SendPhase::QuicWrite), "2/0/0");
    // 100 for the lead plus 100, 200 and 300 for the batch; the framing of the stream batch is not
    // counted.
    EXPECT_EQ(metrics_.byte_counts().total, 700u);
    EXPECT_EQ(offered_streams(), 2u);
    // Nothing left: the worker ends and gives back every queue place.
    EXPECT_TRUE(eventually([&] { return !sender_->worker_running(); }));
    EXPECT_EQ(sender_->queue_permits.available_permits(), kBatchQueuePermits);
}

// Tests both sides of the size limit with two sends held, so that size alone decides: 31'790 bytes
// still go through the queue, 31'791 take a stream of their own although batching is on.
TEST_F(BatchedUniSenderTest, ThirtyOneThousandSevenHundredNinetyBytesAreTheLargestBatchedMessage) {
    const struct {
        std::size_t size;
        const char* direct_writes;
        const char* queued_writes;
    } rows[] = {
        {31'790, "0/0/0", "1/0/0"},
        {31'791, "1/0/0", "0/0/0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        held_.clear();
        RelayMetrics metrics;
        ASSERT_TRUE(start({}, rt::system_clock(), metrics));
        hold_sends(2);
        const Bytes message = message_of(row.size);
        auto send = spawn_send(message);
        ASSERT_TRUE(join(send));
        ASSERT_TRUE(streams_ended(1));
        // The stream looks the same on both rows, because a batch of one is sent as bare bytes.
        // The two metric checks that follow are what shows the path.
        EXPECT_EQ(relay_->connection(0)->streams[0].bytes, message);
        EXPECT_EQ(direct(metrics, SendPhase::QuicWrite), row.direct_writes);
        EXPECT_EQ(queued(metrics, SendPhase::QuicWrite), row.queued_writes);
    }
}

// Lets a batch of three get as far as waiting for its stream, then makes the middle caller leave.
// The sender has to notice this after the stream opens, since the batch was already encoded with
// that message in it.
TEST_F(BatchedUniSenderTest, AMessageWhoseCallerStoppedWaitingIsLeftOutOfTheReencodedBatch) {
    ASSERT_TRUE(start(testbed::server::no_stream_credit()));
    hold_sends(2);
    auto lead = spawn_send(message_of(100, 0));
    ASSERT_TRUE(batch_taken());
    const Bytes a = message_of(100, 1'000), b = message_of(100, 2'000), c = message_of(100, 3'000);
    std::vector<rt::JoinHandle<BatchSendResult>> sends;
    for (const Bytes& message : {a, b, c}) {
        sends.push_back(spawn_send(message));
        // Keeps the queue in the order a, b, c, so that sends[1] is the middle message of the
        // batch.
        ASSERT_TRUE(eventually([&] { return sender_->queued_messages() == sends.size(); }));
    }
    // The lead goes; [a, b, c] is taken and waits for its stream.
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 1));
    // While the lead is unfinished its batch is the one in flight and the three wait in the queue;
    // the worker can take them after this.
    ASSERT_TRUE(join(lead));
    ASSERT_TRUE(batch_taken());
    sends[1].abort();
    // The abort has to be complete before more credit arrives. Otherwise the stream could open
    // while b still has a caller, and all three messages would be written.
    ASSERT_TRUE(eventually([&] { return sends[1].is_finished(); }));

    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 2));
    ASSERT_TRUE(join(sends[0]));
    ASSERT_TRUE(join(sends[2]));
    ASSERT_TRUE(streams_ended(3));
    const auto record = relay_->connection(0);
    ASSERT_EQ(record->streams.size(), 3u);
    // The stream opened for [a, b, c] is reset unwritten ...
    const StreamRecord& dropped = record->streams[1];
    EXPECT_EQ(dropped.reset_code, 0u);
    EXPECT_FALSE(dropped.fin);
    EXPECT_TRUE(dropped.bytes.empty());
    // ... and the batch goes again without b.
    EXPECT_EQ(record->streams[2].kind, MessageKind::StreamBatch);
    EXPECT_EQ(messages_of(record->streams[2]), (std::vector<Bytes>{a, c}));
    // Three opens against two writes: the lead, the stream given up for [a, b, c] and the one for
    // [a, c]. The stream that was given up never began a write, so it shows neither as failed nor
    // as cancelled.
    EXPECT_EQ(queued(metrics_, SendPhase::QuicOpen), "3/0/0");
    EXPECT_EQ(queued(metrics_, SendPhase::QuicWrite), "2/0/0");
    // The lead, a and c at 100 bytes each; b is not counted.
    EXPECT_EQ(metrics_.byte_counts().total, 300u);
}

TEST_F(BatchedUniSenderTest, ABatchErrorReachesEveryMessageOfThatBatchOnly) {
    // The batch stream needs more credit than it has, so its write still
    // waits when the relay stops it.
    Scenario scenario = testbed::server::no_stream_credit();
    // 200 bytes per stream cover the lead's 100, but not the batch, whose three messages alone
    // make 450.
    scenario.transport.initial_max_stream_data_uni = 200;
    // The ordinal counts from zero: the lead uses stream 0 and the batch stream 1, which is
    // stopped after 100 bytes with code 7.
    scenario.stop_sending = testbed::server::StreamFault{.stream_ordinal = 1, .after_bytes = 100, .code = 7};
    ASSERT_TRUE(start(scenario));
    hold_sends(2);
    auto lead = spawn_send(message_of(100));
    ASSERT_TRUE(batch_taken());
    std::vector<rt::JoinHandle<BatchSendResult>> sends;
    for (std::size_t i = 0; i < 3; ++i) {
        sends.push_back(spawn_send(message_of(150, i * 1'000)));
        ASSERT_TRUE(eventually([&] { return sender_->queued_messages() == sends.size(); }));
    }
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 2));
    EXPECT_TRUE(join(lead));
    // Every caller gets the batch's error as its own result. The typed lookup checks that the
    // original write error can still be recovered, not just its text.
    for (auto& send : sends) {
        const BatchSendResult result = join(send);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "sending stopped by peer: error 7");
        EXPECT_TRUE(result.error().get_if<quic::StreamWriteError>());
    }
    // One write succeeded for the lead and one failed for the batch; the failure counts once
    // although three callers receive it. The byte total likewise holds just the lead's 100.
    EXPECT_EQ(queued(metrics_, SendPhase::QuicWrite), "1/1/0");
    EXPECT_EQ(metrics_.byte_counts().total, 100u);
}

// The 64 tasks send 4 messages each, 256 in all, with real stream credit and the system clock. How
// they fall into batches depends on timing, so the test checks bounds and the full set of messages
// instead of exact batches.
TEST_F(BatchedUniSenderTest, ManySendersShareOneBatchStreamAtATime) {
    ASSERT_TRUE(start());
    hold_sends(2);
    constexpr std::size_t kSenders = 64;
    constexpr std::size_t kEach = 4;
    std::vector<Bytes> all;
    std::vector<rt::JoinHandle<BatchSendResult>> sends;
    for (std::size_t s = 0; s < kSenders; ++s) {
        std::vector<Bytes> mine;
        for (std::size_t m = 0; m < kEach; ++m)
            mine.push_back(message_of(100, (s * kEach + m) * 100));
        all.insert(all.end(), mine.begin(), mine.end());
        sends.push_back(runtime_.spawn(send_several(sender_, std::move(mine))));
    }
    for (auto& send : sends)
        ASSERT_TRUE(join(send));

    // Read after all sends have returned, so the number is final and can serve as the count of
    // streams to wait for.
    const std::uint64_t opened = queued_opens(metrics_);
    ASSERT_TRUE(streams_ended(opened));
    const auto record = relay_->connection(0);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->streams.size(), opened);
    std::vector<Bytes> arrived;
    for (const StreamRecord& stream : record->streams) {
        ASSERT_TRUE(stream.fin);
        const auto messages = messages_of(stream);
        // A batch holds at most 32 messages, even when more senders than that are waiting.
        EXPECT_LE(messages.size(), 32u);
        arrived.insert(arrived.end(), messages.begin(), messages.end());
    }
    // Arrival order across tasks is not fixed, so both lists are sorted. Comparing them whole also
    // catches a message that was lost or delivered twice.
    std::sort(all.begin(), all.end());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, all);
    // Fewer than 256 / 4 = 64 streams means that a stream carried more than four messages on
    // average.
    EXPECT_LT(record->streams.size(), all.size() / 4);
    // The relay did not see two of the client's streams open together, which shows that batches
    // leave one after another.
    EXPECT_EQ(record->max_open_uni, 1u);
    EXPECT_TRUE(eventually([&] { return !sender_->worker_running(); }));
}

// The waits, on a manual clock the test moves; the connection keeps the
// system's.
class BatchedUniSenderTimeoutTest : public BatchedUniSenderTest {
protected:
    // The default scenario gives no stream credit, so a send stays waiting until the test moves
    // the clock or raises the limit.
    bool start_on_manual_clock(Scenario scenario = testbed::server::no_stream_credit()) {
        return start(std::move(scenario), clock_);
    }
    // Has to be called before the clock is advanced. A wait that begins after the advance would
    // count its five seconds from the later time and not end when the test expects.
    bool sleepers(std::size_t count) {
        return eventually([&] { return clock_->sleepers() == count; });
    }

    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
};

// No admissions are held, so the message goes direct. It is still waiting at 4'999 ms and fails at
// 5'000 ms, and as it got no stream, the failure is counted for the open and the write cell stays
// empty.
TEST_F(BatchedUniSenderTimeoutTest, AMessageAloneIsGivenFiveSecondsInAll) {
    ASSERT_TRUE(start_on_manual_clock());
    auto send = spawn_send(message_of(100));
    ASSERT_TRUE(sleepers(1));
    clock_->advance(4'999ms);
    EXPECT_TRUE(test::stays_false([&] { return send.is_finished(); }));
    clock_->advance(1ms);
    const BatchSendResult result = join(send);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "batch sender direct send timed out");
    EXPECT_EQ(direct(metrics_, SendPhase::QuicOpen), "0/1/0");
    EXPECT_EQ(direct(metrics_, SendPhase::QuicWrite), "0/0/0");
}

TEST_F(BatchedUniSenderTimeoutTest, AMessageQueuedFiveSecondsIsNeverWritten) {
    ASSERT_TRUE(start_on_manual_clock());
    hold_sends(2);
    auto lead = spawn_send(message_of(100, 0));
    ASSERT_TRUE(batch_taken());
    // The lead's caller leaves; its batch still holds the stream open.
    lead.abort();
    ASSERT_TRUE(eventually([&] { return lead.is_finished(); }));
    const Bytes behind = message_of(100, 1'000);
    auto send = spawn_send(behind);
    ASSERT_TRUE(eventually([&] { return sender_->queued_messages() == 1; }));
    // Two waits are on the clock by now: the one for the lead batch's stream and the one of the
    // queued send. The advance below must find both.
    ASSERT_TRUE(sleepers(2));

    clock_->advance(5s);
    const BatchSendResult result = join(send);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "batch send timed out");

    // Credit now: whatever stream the worker still opens carries nothing.
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 2));
    // A stream wait that began after the first advance runs out here, so the worker cannot stay in
    // it on a clock that stands still.
    clock_->advance(5s);
    ASSERT_TRUE(eventually([&] { return !sender_->worker_running(); }));
    const auto record = relay_->connection(0);
    ASSERT_TRUE(record);
    for (const StreamRecord& stream : record->streams) {
        EXPECT_FALSE(stream.fin);
        EXPECT_TRUE(stream.bytes.empty());
    }
    // No write was even attempted: an expired or abandoned message is dropped before that step.
    EXPECT_EQ(queued(metrics_, SendPhase::QuicWrite), "0/0/0");
}

TEST_F(BatchedUniSenderTimeoutTest, QueueWaitsForAPlaceAtMostFiveSeconds) {
    ASSERT_TRUE(start_on_manual_clock());
    hold_sends(2);
    std::vector<rt::SemaphorePermit> places;
    // Takes every queue place and keeps it until the test ends, so the send has to wait for a
    // place and cannot enter the queue.
    for (std::size_t i = 0; i < kBatchQueuePermits; ++i)
        places.push_back(std::move(*sender_->queue_permits.try_acquire()));
    auto send = spawn_send(message_of(100));
    ASSERT_TRUE(sleepers(1));
    clock_->advance(5s);
    const BatchSendResult result = join(send);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "batch send timed out");
    // The time ran out while waiting for a place, so the failure belongs to the capacity phase and
    // the queue stays empty.
    EXPECT_EQ(queued(metrics_, SendPhase::SenderCapacity), "0/1/0");
    EXPECT_EQ(sender_->queued_messages(), 0u);
}

// One taken batch sent by hand, as the worker does.
rt::Task<StreamBatchOutcome> send_one_batch(std::shared_ptr<BatchedUniSender> sender,
                                            std::vector<PendingBatchMessage> messages) {
    co_return co_await send_stream_batch(std::move(sender), BatchDestination(), std::move(messages));
}

// The message and the caller's end of its channel. Keep the receiver alive while the batch is
// being sent, as it stands for a caller who still waits.
struct Waiting {
    PendingBatchMessage message;
    rt::oneshot::Receiver<BatchSendResult> result;
};
// Builds a message as if it had been taken from the queue, but with an empty permit and timer
// because it was not queued. Without a deadline it has no expiry of its own, and the stream's
// time-out alone bounds it.
Waiting pending(Bytes payload, std::optional<circuit::Deadline> deadline) {
    auto [completion, result] = rt::oneshot::channel<BatchSendResult>();
    return {PendingBatchMessage{.payload = wire::BatchPayloadBuffer(std::move(payload)),
                                .queue_timer = {},
                                .completion = std::move(completion),
                                .deadline = deadline,
                                .destination = {},
                                .permit = {}},
            std::move(result)};
}

TEST_F(BatchedUniSenderTimeoutTest, ABatchStreamNotOpenedWithinFiveSecondsTimesOut) {
    ASSERT_TRUE(start_on_manual_clock());
    Waiting waiting = pending(message_of(100), std::nullopt);
    std::vector<PendingBatchMessage> batch;
    batch.push_back(std::move(waiting.message));
    auto send = runtime_.spawn(send_one_batch(sender_, std::move(batch)));
    ASSERT_TRUE(sleepers(1));
    clock_->advance(4'999ms);
    EXPECT_TRUE(test::stays_false([&] { return send.is_finished(); }));
    clock_->advance(1ms);
    auto outcome = runtime_.block_on(send.join());
    ASSERT_TRUE(outcome && *outcome);
    const StreamBatchOutcome& sent = **outcome;
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().message(), "batch sender stream timed out");
    // The message comes back with the error instead of being answered inside, so that whoever sent
    // the batch can pass the error on.
    EXPECT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(queued(metrics_, SendPhase::QuicOpen), "0/1/0");
}

TEST_F(BatchedUniSenderTimeoutTest, AWriteFailingAfterTheBatchDeadlineAbortsTheBatch) {
    // The relay goes quiet with too little credit for the batch: the write
    // waits until the earliest deadline.
    Scenario scenario;
    scenario.silence = testbed::server::Silence::AfterHandshake;
    // 1'000 bytes of credit against two messages of 1'000 each, so part of the batch stays unsent.
    // Their deadlines of 2 s and 4 s make 2 s the end of the write.
    scenario.transport.initial_max_stream_data_uni = 1'000;
    ASSERT_TRUE(start_on_manual_clock(scenario));
    Waiting first = pending(message_of(1'000, 0), clock_->now() + 2s);
    Waiting second = pending(message_of(1'000, 1'000), clock_->now() + 4s);
    std::vector<PendingBatchMessage> batch;
    batch.push_back(std::move(first.message));
    batch.push_back(std::move(second.message));
    auto send = runtime_.spawn(send_one_batch(sender_, std::move(batch)));
    // Opened, and the write waits.
    ASSERT_TRUE(eventually([&] { return queued_opens(metrics_) == 1 && clock_->sleepers() == 1; }));
    clock_->advance(2s);
    auto outcome = runtime_.block_on(send.join());
    ASSERT_TRUE(outcome && *outcome);
    const StreamBatchOutcome& sent = **outcome;
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().message(), "batch stream aborted after signed packet expiration");
    // The expired message was answered and left; the other gets the error.
    ASSERT_EQ(sent.messages.size(), 1u);
    const auto left = sent.messages[0].payload.unread();
    EXPECT_EQ(Bytes(left.begin(), left.end()), message_of(1'000, 1'000));
    // The outer value says that an answer was delivered, the inner one that this answer is an
    // error. It must be there already, because try_receive does not wait.
    auto expired = first.result.try_receive();
    ASSERT_TRUE(expired && !*expired);
    EXPECT_EQ(expired->error().message(), "signed packet expired before transport emission");
    EXPECT_EQ(queued(metrics_, SendPhase::QuicOpen), "1/0/0");
    EXPECT_EQ(queued(metrics_, SendPhase::QuicWrite), "0/1/0");
}

TEST_F(BatchedUniSenderTest, ASampledEnvelopeIsTracedThroughEachPath) {
    platform::logging::TestSink sink("pirvola::packet_path=trace");
    ASSERT_TRUE(start(testbed::server::no_stream_credit()));
    const auto envelope = test::envelope_sampled_as(true);
    // Collects the stages of all events with the given message in the order they were logged, so
    // the comparisons check order as well as presence.
    const auto stages = [&sink](std::string_view message) {
        std::vector<std::string> out;
        for (const auto& event : sink.events())
            if (event.message == message) out.push_back(*event.field("stage"));
        return out;
    };

    // Alone.
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 1));
    auto alone = spawn_send(envelope.bytes);
    ASSERT_TRUE(join(alone));
    EXPECT_EQ(stages("encrypted envelope transport"),
              (std::vector<std::string>{"transport_open_started", "transport_stream_member"}));
    EXPECT_EQ(
        stages("QUIC stream buffer transition"),
        (std::vector<std::string>{"transport_write_started", "transport_write_accepted", "transport_fin_accepted"}));
    // Drops the events of the direct send, so that what follows sees the batched path alone.
    sink.clear();

    // Queued behind a batch in flight, second in its batch.
    hold_sends(2);
    auto lead = spawn_send(message_of(100));
    ASSERT_TRUE(batch_taken());
    auto queued_first = spawn_send(message_of(100, 1'000));
    // The plain message must be in the queue before the envelope is spawned; this puts the
    // envelope at index 1 of the batch, which member_index is checked against below.
    ASSERT_TRUE(eventually([&] { return sender_->queued_messages() == 1; }));
    auto traced = spawn_send(envelope.bytes);
    ASSERT_TRUE(eventually([&] { return sender_->queued_messages() == 2; }));
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 2));
    for (auto* send : {&lead, &queued_first, &traced})
        ASSERT_TRUE(join(*send));
    // One set of stages, though three messages were sent on two streams: the two plain messages
    // leave no events here. The queued path adds the queue insertion in front of the stages seen
    // for the direct send.
    EXPECT_EQ(stages("encrypted envelope transport"),
              (std::vector<std::string>{"transport_queue_insertion_started", "transport_open_started",
                                        "transport_stream_member"}));
    EXPECT_EQ(
        stages("QUIC stream buffer transition"),
        (std::vector<std::string>{"transport_write_started", "transport_write_accepted", "transport_fin_accepted"}));
    for (const auto& event : sink.events()) {
        if (event.message != "encrypted envelope transport" && event.message != "QUIC stream buffer transition")
            continue;
        EXPECT_EQ(event.field("stable_connection_id"), std::to_string(client_->connection->stable_connection_id()));
        if (event.field("stage") == "transport_stream_member") {
            EXPECT_EQ(event.field("member_index"), "1");
        }
    }
}

TEST_F(BatchedUniSenderTest, TheBatchProtocolIsInstalledWithASenderOnItsObserver) {
    const struct {
        const char* alpn;
        bool batched;
    } rows[] = {
        {"pirvola-session-batch-v1", true},
        {"pirvola-session-v2", false},
        {"hq-29", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alpn);
        Scenario scenario;
        scenario.alpn = {row.alpn};
        relay_ = start_relay(scenario);
        ASSERT_TRUE(relay_ && connect(*relay_));
        // Looks at the sender the client itself was given on connecting, not at the fixture's
        // sender_, which this test does not set.
        ASSERT_EQ(client_->batched_sender != nullptr, row.batched);
        // Without the batch protocol there is no sender, and the checks below would dereference
        // null.
        if (!row.batched) continue;
        EXPECT_EQ(client_->batched_sender->observer(), client_->completion_observer);
        EXPECT_EQ(client_->batched_sender->connection().stable_connection_id(),
                  client_->connection->stable_connection_id());
        // An installed sender is idle: the worker does not run before there is a message for it.
        EXPECT_FALSE(client_->batched_sender->worker_running());
        EXPECT_EQ(client_->batched_sender->in_progress_sends.load(), 0u);
    }
}

}  // namespace
}  // namespace korvane::relay::transport
