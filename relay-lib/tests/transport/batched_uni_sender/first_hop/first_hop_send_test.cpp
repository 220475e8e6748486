// The first-hop send against the testbed's relay on loopback: through the
// connection's batched sender when the relay speaks the batch protocol,
// on a one-message stream with its 5-second limit when it does not, and a
// first hop without a client.
#include "relay/transport/batched_uni_sender/first_hop/first_hop_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/clock.hpp"
#include "relay/transport/batch_sender_error.hpp"
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"
#include "relay/transport/emission_gate/batch_admission.hpp"
#include "support/relay_client.hpp"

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
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using SendResult = std::expected<void, AnyError>;

Bytes message_of(std::size_t size) {
    return test::pattern_message(size);
}

std::uint64_t writes(const RelayMetrics& metrics, SendPathKind row) {
    return test::phase_cell(metrics, row, SendPhase::QuicWrite).succeeded;
}

rt::Task<SendResult> send_to(FirstHop first_hop, Bytes message) {
    co_return co_await send_to_first_hop(first_hop, message);
}

class FirstHopSendTest : public test::RelayClientTest {
protected:
    // The fixture's client as the first hop's, without owning it.
    FirstHop first_hop() const {
        return FirstHop{"relay-identity", std::shared_ptr<const RelayQuicClient>(std::shared_ptr<void>(), &*client_)};
    }
    SendResult send(Bytes message) {
        auto sent = runtime_.block_on(send_to(first_hop(), std::move(message)));
        if (!sent) {
            ADD_FAILURE() << "the send did not return";
            return std::unexpected(AnyError(BatchSenderError::StoppedBeforeDelivery));
        }
        return *sent;
    }
    bool connect_speaking(std::string alpn, Scenario scenario = {}) {
        scenario.alpn = {std::move(alpn)};
        relay_ = start_relay(std::move(scenario));
        return relay_ && connect(*relay_);
    }

    std::unique_ptr<testbed::relay::TestRelay> relay_;
};

TEST_F(FirstHopSendTest, TheOlderSessionProtocolSendsEachMessageOnAStreamOfItsOwn) {
    ASSERT_TRUE(connect_speaking("pirvola-session-v2"));
    ASSERT_FALSE(client_->batched_sender);
    const Bytes message = message_of(300);
    ASSERT_TRUE(send(message));
    ASSERT_TRUE(relay_->wait_until([](const Records& r) { return r.front().client_streams_ended == 1; }, 10'000ms));
    const auto record = relay_->connection(0);
    ASSERT_EQ(record->streams.size(), 1u);
    EXPECT_EQ(record->streams[0].kind, MessageKind::SingleMessage);
    EXPECT_EQ(record->streams[0].bytes, message);

    const SendResult empty = send({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty batch sender payload");
}

TEST_F(FirstHopSendTest, TheBatchProtocolSendsThroughTheBatchedSender) {
    ASSERT_TRUE(connect_speaking("pirvola-session-batch-v1"));
    ASSERT_TRUE(client_->batched_sender);
    // The connection's sender, recording into this test's metrics.
    RelayMetrics metrics;
    client_->batched_sender =
        new_batched_uni_sender(*client_->connection, client_->completion_observer, rt::system_clock(), metrics);
    std::vector<BatchAdmission> under_way;
    for (int i = 0; i < 2; ++i)
        under_way.push_back(std::move(*take_batch_admission_ordinal(client_->batched_sender->in_progress_sends)));

    const Bytes message = message_of(300);
    ASSERT_TRUE(send(message));
    EXPECT_EQ(writes(metrics, SendPathKind::UnmanagedQueuedTransport), 1u);
    EXPECT_EQ(writes(metrics, SendPathKind::UnmanagedDirectTransport), 0u);
    ASSERT_TRUE(relay_->wait_until([](const Records& r) { return r.front().client_streams_ended == 1; }, 10'000ms));
    EXPECT_EQ(relay_->connection(0)->streams[0].bytes, message);

    const SendResult large = send(message_of(1'049'089));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message(), "batch sender payload exceeds receive limit");
    under_way.clear();
    client_->batched_sender.reset();
}

TEST_F(FirstHopSendTest, AOneMessageStreamIsAbandonedAfterFiveSeconds) {
    ASSERT_TRUE(connect_speaking("pirvola-session-v2", testbed::server::no_stream_credit()));
    // The send's wait runs on a manual clock; the connection keeps the
    // system's.
    auto clock = rt::ManualClock::create();
    client_->environment.clock = clock;
    auto send = runtime_.spawn(send_to(first_hop(), message_of(100)));
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(4'999ms);
    EXPECT_TRUE(test::stays_false([&] { return send.is_finished(); }));
    clock->advance(1ms);
    auto sent = runtime_.block_on(send.join());
    ASSERT_TRUE(sent && *sent);
    ASSERT_FALSE(**sent);
    EXPECT_EQ((*sent)->error().message(), "send_message (uni) timed out after 5s");
}

TEST_F(FirstHopSendTest, AFirstHopWithoutAClientIsNotConnected) {
    auto sent = runtime_.block_on(send_to(FirstHop{"relay-identity", nullptr}, message_of(10)));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message(), "Not connected");
}

}  // namespace
}  // namespace korvane::relay::transport
