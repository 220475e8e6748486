// The one-message senders against the testbed's relay on loopback, whose
// sink records every stream the client opens: what arrives, what is refused
// before a stream opens, a client without a connection, a closed connection,
// the relay stopping a stream during the write, the send-phase cells and sent
// bytes with recording on and off, and many sends at once on one client.
#include "relay/transport/quic_client/request_senders.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quic/errors/connection_error.hpp"
#include "quic/errors/stream_errors.hpp"
#include "relay/transport/quic_client/client_errors.hpp"
#include "support/relay_client.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using metrics::RelayMetrics;
using metrics::SendPathKind;
using metrics::SendPhase;
using test::start_relay;
using testbed::relay::Records;
using testbed::server::MessageKind;
using testbed::server::StreamRecord;
using namespace std::chrono_literals;

// The first stream a client opens on a connection: unidirectional, number 0.
constexpr std::int64_t kFirstClientUniStream = 2;

std::vector<std::uint8_t> message_of(std::size_t size, std::uint64_t offset = 0) {
    return test::pattern_message(size, offset);
}

// Succeeded/failed/cancelled of a cell.
std::string outcomes(const RelayMetrics& metrics, SendPhase phase) {
    return test::phase_outcomes(metrics, SendPathKind::UnmanagedDirectTransport, phase);
}

std::uint64_t offered_streams(const RelayQuicClient& client) {
    const CompletionObserverShared* shared =
        client.completion_observer ? client.completion_observer->shared() : nullptr;
    return shared ? shared->counters().eligible_finished_streams : 0;
}

bool client_streams_ended(const testbed::relay::TestRelay& relay, std::size_t count) {
    return relay.wait_until([count](const Records& records) { return records.front().client_streams_ended >= count; },
                            10'000ms);
}

// The opened stream's id and connection (a stream handle cannot leave a task).
struct OpenedStream {
    std::uint64_t id = 0;
    std::uint64_t connection = 0;
};
rt::Task<std::expected<OpenedStream, AnyError>> open_stream(const RelayQuicClient* client) {
    auto opened = co_await open_relay_uni_stream(*client);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return OpenedStream{opened->id().value(), opened->connection().stable_connection_id()};
}

rt::Task<std::expected<void, AnyError>> send_copy(const RelayQuicClient* client, std::vector<std::uint8_t> message) {
    co_return co_await send_message_uni(*client, message);
}

class RequestSendersTest : public test::RelayClientTest {
protected:
    // Whether `message` was sent; a failure is the test's.
    bool send(const std::vector<std::uint8_t>& message, RelayMetrics& metrics) {
        auto sent = runtime_.block_on(send_message_uni(*client_, message, metrics));
        if (!sent || !*sent) {
            ADD_FAILURE() << (sent ? sent->error().message() : sent.error().message());
            return false;
        }
        return true;
    }

    RelayMetrics metrics_;
};

TEST_F(RequestSendersTest, MessageArrivesAloneOnOneFinishedStream) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{1'200}, std::size_t{1'049'088}}) {
        SCOPED_TRACE(size);
        auto relay = start_relay();
        ASSERT_TRUE(relay);
        ASSERT_TRUE(connect(*relay));
        const auto message = message_of(size);
        ASSERT_TRUE(send(message, metrics_));
        ASSERT_TRUE(client_streams_ended(*relay, 1));

        const auto record = relay->connection(0);
        ASSERT_EQ(record->streams.size(), 1u);
        const StreamRecord& stream = record->streams[0];
        EXPECT_EQ(stream.id, kFirstClientUniStream);
        EXPECT_FALSE(stream.bidirectional);
        EXPECT_EQ(stream.kind, MessageKind::SingleMessage);
        EXPECT_TRUE(stream.fin);
        EXPECT_FALSE(stream.reset_code);
        EXPECT_FALSE(stream.over_limit);
        EXPECT_EQ(stream.bytes, message);
        // The batch protocol's connection has an observer, which got the stream.
        EXPECT_EQ(offered_streams(*client_), 1u);
    }
}

TEST_F(RequestSendersTest, PayloadsOutsideTheLimitsOpenNoStream) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(*relay));
    const struct {
        std::size_t size;
        const char* error;
    } rows[] = {
        {0, "empty batch sender payload"},
        {1'049'089, "batch sender payload exceeds receive limit"},
    };
    for (const auto& row : rows) {
        auto sent = runtime_.block_on(send_message_uni(*client_, message_of(row.size), metrics_));
        ASSERT_TRUE(sent);
        ASSERT_FALSE(*sent) << row.size;
        EXPECT_EQ(sent->error().message(), row.error);
    }
    EXPECT_EQ(outcomes(metrics_, SendPhase::QuicOpen), "0/0/0");
    EXPECT_EQ(metrics_.byte_counts().total, 0u);

    // The next stream is the connection's first.
    ASSERT_TRUE(send(message_of(10), metrics_));
    ASSERT_TRUE(client_streams_ended(*relay, 1));
    const auto record = relay->connection(0);
    ASSERT_EQ(record->streams.size(), 1u);
    EXPECT_EQ(record->streams[0].id, kFirstClientUniStream);
}

TEST_F(RequestSendersTest, NeverConnectedClientIsNotConnected) {
    ASSERT_EQ(make(builtin_default_quic_settings()), "");
    auto opened = runtime_.block_on(open_stream(&*client_));
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().message(), "Not connected");
    EXPECT_EQ(opened->error().debug(), "NotConnected");

    auto sent = runtime_.block_on(send_message_uni(*client_, message_of(10), metrics_));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message(), "Not connected");
    EXPECT_EQ(outcomes(metrics_, SendPhase::QuicOpen), "0/1/0");
    EXPECT_EQ(outcomes(metrics_, SendPhase::QuicWrite), "0/0/0");
}

TEST_F(RequestSendersTest, ClosedConnectionIsItsOwnErrorBoxed) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(*relay));
    close_quic_transport(*client_);

    auto opened = runtime_.block_on(open_stream(&*client_));
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    const auto* error = opened->error().get_if<quic::QuicConnectionError>();
    ASSERT_TRUE(error) << opened->error().debug();
    EXPECT_EQ(opened->error().message(), error->to_string());

    auto sent = runtime_.block_on(send_message_uni(*client_, message_of(10), metrics_));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_TRUE(sent->error().get_if<quic::QuicConnectionError>());
    EXPECT_EQ(outcomes(metrics_, SendPhase::QuicOpen), "0/1/0");
}

TEST_F(RequestSendersTest, RelayStoppingTheStreamDuringTheWriteIsTheStoppedError) {
    // Little stream credit, so the write still waits for more when the
    // relay stops the stream.
    testbed::server::Scenario scenario;
    scenario.transport.initial_max_stream_data_uni = 16'384;
    scenario.stop_sending = testbed::server::StreamFault{.stream_ordinal = 0, .after_bytes = 1'000, .code = 7};
    auto relay = start_relay(scenario);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(*relay));

    auto sent = runtime_.block_on(send_message_uni(*client_, message_of(200'000), metrics_));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    const auto* error = sent->error().get_if<quic::StreamWriteError>();
    ASSERT_TRUE(error) << sent->error().debug();
    EXPECT_EQ(error->kind(), quic::StreamWriteError::Kind::Stopped);
    EXPECT_EQ(error->stop_code(), quic::VarInt::from_u32(7));
    EXPECT_EQ(sent->error().message(), "sending stopped by peer: error 7");

    EXPECT_EQ(outcomes(metrics_, SendPhase::QuicOpen), "1/0/0");
    EXPECT_EQ(outcomes(metrics_, SendPhase::QuicWrite), "0/1/0");
    EXPECT_EQ(metrics_.byte_counts().total, 0u);
    EXPECT_EQ(offered_streams(*client_), 0u);
}

TEST_F(RequestSendersTest, RecordingOnCountsBothCellsAndTheBytesOffCountsNothing) {
    const struct {
        RelayMetrics::Switch recording;
        const char* cells;
        std::uint64_t sent_bytes;
    } rows[] = {
        {RelayMetrics::Switch::on, "1/0/0", 1'000},
        {RelayMetrics::Switch::off, "0/0/0", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cells);
        auto relay = start_relay();
        ASSERT_TRUE(relay);
        ASSERT_TRUE(connect(*relay));
        RelayMetrics metrics(row.recording);
        ASSERT_TRUE(send(message_of(1'000), metrics));
        EXPECT_EQ(outcomes(metrics, SendPhase::QuicOpen), row.cells);
        EXPECT_EQ(outcomes(metrics, SendPhase::QuicWrite), row.cells);
        EXPECT_EQ(metrics.byte_counts().total, row.sent_bytes);
        // No other cell of the grid moved.
        std::uint64_t recorded = 0;
        for (const auto& snapshot : metrics.snapshot_phase_histograms())
            recorded += metrics::recorded_steps(snapshot);
        EXPECT_EQ(recorded, row.sent_bytes == 0 ? 0u : 2u);
        // The observer keeps its own switch: it is offered the stream either way.
        EXPECT_EQ(offered_streams(*client_), 1u);
    }
}

TEST_F(RequestSendersTest, ManySendsAtOnceEachGetTheirOwnStream) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(*relay));
    constexpr std::size_t kSends = 16;
    std::vector<rt::JoinHandle<std::expected<void, AnyError>>> sends;
    for (std::size_t i = 0; i < kSends; ++i) {
        sends.push_back(runtime_.spawn(send_copy(&*client_, message_of(2'000 + i, i))));
    }
    for (auto& handle : sends) {
        auto joined = runtime_.block_on(handle.join());
        ASSERT_TRUE(joined && *joined && **joined);
    }
    ASSERT_TRUE(client_streams_ended(*relay, kSends));
    const auto record = relay->connection(0);
    ASSERT_EQ(record->streams.size(), kSends);
    for (const StreamRecord& stream : record->streams) {
        ASSERT_TRUE(stream.fin);
        const std::size_t i = stream.bytes.size() - 2'000;
        ASSERT_LT(i, kSends);
        EXPECT_EQ(stream.bytes, message_of(2'000 + i, i));
    }
    EXPECT_EQ(offered_streams(*client_), kSends);
}

TEST_F(RequestSendersTest, OpenGivesAStreamOfTheConnection) {
    auto relay = start_relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(connect(*relay));
    auto opened = runtime_.block_on(open_stream(&*client_));
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->id, static_cast<std::uint64_t>(kFirstClientUniStream));
    EXPECT_EQ((*opened)->connection, client_->connection->stable_connection_id());
}

TEST(RequestSenders, TimeoutErrorNamesFiveSeconds) {
    EXPECT_EQ(kSendMessageTimeout, std::chrono::seconds(5));
    const AnyError error = send_message_timeout_error();
    EXPECT_EQ(error.message(), "send_message (uni) timed out after 5s");
    EXPECT_EQ(error.debug(), "SendTimedOut");
}

}  // namespace
}  // namespace korvane::relay::transport
