// The deadline-bounded stream write against the testbed's relay on
// loopback, on a manual clock: a finished stream is never reset, every
// failure before the FIN resets it with code 0 (as the relay's sink
// records), the expiry wins over the step's time-out, a stalled write ends
// at the earlier deadline, and a traced stream reports its stages.
#include "relay/transport/batched_uni_sender/direct/stream_payload_write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/test_sink.hpp"
#include "relay/transport/batch_sender_error.hpp"
#include "support/relay_client.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using circuit::Deadline;
using Duration = rt::Duration;
using test::eventually;
using test::start_relay;
using testbed::relay::Records;
using testbed::server::StreamRecord;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using WriteResult = std::expected<quic::Instant, AnyError>;

Bytes message_of(std::size_t size) {
    return test::pattern_message(size);
}

// Opens a stream on `client` and writes `payload` on it, traced.
rt::Task<WriteResult> open_and_write(const RelayQuicClient* client, rt::Clock* clock, Deadline step,
                                     std::optional<Deadline> emission, Bytes payload) {
    // The deadlines are absolute and were fixed before the stream is opened. As the manual clock
    // does not move by itself, opening uses up none of their time.
    auto opened = co_await client->connection->open_uni_stream();
    if (!opened) co_return std::unexpected(AnyError(opened.error()));
    // The callable supplies the error for the step's time-out, and an expired emission deadline
    // reports its own. The payload belongs to this coroutine's frame, so it stays valid until the
    // write has ended.
    co_return co_await write_stream_payload_with_deadline(
        *clock, true, step, emission, *opened, payload, [] { return AnyError(BatchSenderError::DirectSendTimedOut); });
}

// Runs the write as a task, so a test can move the clock while it waits. The task holds plain
// pointers to the client and the clock, so it has to be joined before either is replaced.
class StreamPayloadWriteTest : public test::RelayClientTest {
protected:
    rt::JoinHandle<WriteResult> spawn_write(Deadline step, std::optional<Deadline> emission, Bytes payload) {
        return runtime_.spawn(open_and_write(&*client_, clock_.get(), step, emission, std::move(payload)));
    }
    WriteResult join(rt::JoinHandle<WriteResult>& write) {
        // Separates a task that did not finish, which is a test failure, from a write that
        // returned an error, which is handed to the caller to check.
        auto joined = runtime_.block_on(write.join());
        if (!joined || !*joined) {
            ADD_FAILURE() << "the write did not return";
            return std::unexpected(AnyError(BatchSenderError::StoppedBeforeDelivery));
        }
        return std::move(**joined);
    }

    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
};

TEST_F(StreamPayloadWriteTest, OnlyAFinishedStreamEscapesTheResetWithCodeZero) {
    const struct {
        const char* what;
        Duration step;
        std::optional<Duration> emission;
        const char* error;
        std::vector<std::string> stages;
    } rows[] = {
        {"within both deadlines",
         5s,
         std::nullopt,
         "",
         {"transport_write_started", "transport_write_accepted", "transport_fin_accepted"}},
        {"step deadline reached", 0s, std::nullopt, "batch sender direct send timed out", {"transport_write_failed"}},
        {"emission deadline reached",
         5s,
         0s,
         "signed packet expired before transport emission",
         {"transport_write_failed"}},
        {"both reached", 0s, 0s, "signed packet expired before transport emission", {"transport_write_failed"}},
    };
    // All rows share one connection, and each opens one stream on it, so row i finds its stream at
    // index i.
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(*relay));
    const Bytes payload = message_of(1'200);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.what);
        // A new sink for each row, so the stages compared at the end come from this write alone.
        platform::logging::TestSink sink("pirvola::packet_path=trace");
        // A row's offset of 0s makes the deadline equal to the present time, which already counts
        // as reached: the write fails without the clock moving.
        const Deadline now = clock_->now();
        std::optional<Deadline> emission;
        if (row.emission) emission = now + *row.emission;
        auto write = spawn_write(now + row.step, emission, payload);
        const WriteResult result = join(write);
        EXPECT_EQ(result ? std::string() : result.error().message(), row.error);

        // Index i is there once more than i streams have ended; for row 0 that is the first
        // stream, by FIN or by reset.
        ASSERT_TRUE(relay->wait_until([i](const Records& r) { return r.front().client_streams_ended > i; }, 10'000ms));
        const StreamRecord stream = relay->connection(0)->streams.at(i);
        if (result) {
            EXPECT_TRUE(stream.fin);
            // No reset and a reset with code 0 are different records, hence the check for an
            // absent code here and for the value 0 in the other branch.
            EXPECT_FALSE(stream.reset_code);
            EXPECT_EQ(stream.bytes, payload);
        } else {
            EXPECT_FALSE(stream.fin);
            EXPECT_EQ(stream.reset_code, 0u);
        }
        std::vector<std::string> stages;
        for (const auto& event : sink.events()) {
            if (event.message != "QUIC stream buffer transition") continue;
            stages.push_back(*event.field("stage"));
            EXPECT_EQ(event.field("stream_id"), std::to_string(stream.id));
            // The full payload size is reported at every stage, also by the failure event of a
            // write that was refused at its deadline.
            EXPECT_EQ(event.field("encoded_bytes"), "1200");
        }
        EXPECT_EQ(stages, row.stages);
    }
}

// Each row is checked just before and exactly at its end. In "step first" the deadlines are 3 s
// and 4 s: the write still waits at 2'999 ms and ends at 3'000 ms with the step's error.
TEST_F(StreamPayloadWriteTest, AStalledWriteEndsAtTheEarlierDeadline) {
    const struct {
        const char* what;
        Duration step;
        std::optional<Duration> emission;
        Duration ends_after;
        const char* error;
    } rows[] = {
        {"emission first", 5s, 2s, 2s, "signed packet expired before transport emission"},
        {"step first", 3s, 4s, 3s, "batch sender direct send timed out"},
        {"no emission deadline", 5s, std::nullopt, 5s, "batch sender direct send timed out"},
    };
    // The relay goes quiet with less credit than the payload needs.
    testbed::server::Scenario scenario;
    scenario.silence = testbed::server::Silence::AfterHandshake;
    // 1'000 bytes of credit against a payload of 4'000, with no more to come from the quiet relay,
    // so a deadline is what ends the write.
    scenario.transport.initial_max_stream_data_uni = 1'000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto relay = start_relay(scenario);
        ASSERT_TRUE(relay);
        ASSERT_TRUE(connect(*relay));
        // The clock keeps the time that earlier rows advanced it by, so the deadlines are counted
        // from its present reading and not from its start.
        const Deadline now = clock_->now();
        std::optional<Deadline> emission;
        if (row.emission) emission = now + *row.emission;
        auto write = spawn_write(now + row.step, emission, message_of(4'000));
        // The write must be waiting on the clock before it is moved. One sleeper, even on rows
        // with two deadlines, shows that it waits for the earlier of them in a single wait.
        ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
        clock_->advance(row.ends_after - 1ms);
        EXPECT_TRUE(test::stays_false([&] { return write.is_finished(); }));
        clock_->advance(1ms);
        const WriteResult result = join(write);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), row.error);
    }
}

}  // namespace
}  // namespace korvane::relay::transport
