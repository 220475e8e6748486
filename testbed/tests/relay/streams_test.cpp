// What the test relay does with streams: the sink's records, stream credit
// through MAX_STREAMS, read credit held back, the relay's own streams (and
// the order they share its packets in) and its source.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "support/relay_support.hpp"
#include "testbed/protocol/constants.hpp"

namespace korvane::testbed {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> stream_batch(std::size_t size) {
    auto bytes = test::bytes_of(size, 1);
    std::copy(protocol::kStreamBatchIdentifier.begin(), protocol::kStreamBatchIdentifier.end(),
              bytes.begin() + protocol::kStreamBatchIdentifierOffset);
    return bytes;
}

TEST(RelaySink, RecordsEachStreamsBytesKindEndAndConcurrencyUpToTheStreamLimit) {
    auto relay = test::start_relay();
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    const auto batch = stream_batch(200);
    const auto single = test::bytes_of(300, 2);
    const auto at_limit = test::bytes_of(protocol::kMaxStreamBytes, 3);
    const auto over_limit = test::bytes_of(protocol::kMaxStreamBytes + 1, 4);
    // All four at once.
    const std::vector<std::uint64_t> tickets{client->start_uni(batch), client->start_uni(single),
                                             client->start_uni(at_limit), client->start_uni(over_limit)};
    std::vector<client::StreamOutcome> outcomes;
    for (const auto ticket : tickets) {
        auto outcome = client->finish(ticket);
        ASSERT_TRUE(outcome) << outcome.error();
        outcomes.push_back(*outcome);
    }
    // The relay stops the stream over the limit once it holds one byte too
    // many; the client may have sent the whole stream by then.
    EXPECT_TRUE(outcomes[0].delivered && outcomes[1].delivered && outcomes[2].delivered);

    ASSERT_TRUE(relay->relay().wait_until(
        [](const relay::Records& records) { return records.size() == 1 && records[0].client_streams_ended == 4; }, 5s));
    const auto record = relay->relay().connection(0);
    ASSERT_TRUE(record);
    auto stream = [&](std::size_t i) { return record->stream(outcomes[i].id); };
    ASSERT_TRUE(stream(0) && stream(1) && stream(2) && stream(3));
    EXPECT_EQ(stream(0)->kind, server::MessageKind::StreamBatch);
    EXPECT_EQ(stream(0)->bytes, batch);
    EXPECT_EQ(stream(1)->kind, server::MessageKind::SingleMessage);
    EXPECT_EQ(stream(1)->bytes, single);
    EXPECT_EQ(stream(2)->kind, server::MessageKind::SingleMessage);
    EXPECT_EQ(stream(2)->bytes, at_limit);
    EXPECT_FALSE(stream(2)->over_limit);
    EXPECT_TRUE(stream(3)->over_limit);
    EXPECT_FALSE(stream(3)->kind);
    EXPECT_EQ(stream(3)->stop_sending_sent, relay->relay().scenario().over_limit_code);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(stream(i)->fin);
        EXPECT_FALSE(stream(i)->bidirectional);
    }
    // Every stream has its own place in the order they ended, and they were
    // open at the same time.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(stream(i)->end_order);
        ends.push_back(*stream(i)->end_order);
    }
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_GE(record->max_open_uni, 2u);
}

TEST(RelayStreamCredit, ClosedStreamsGiveTheClientMoreAndWithoutCreditItWaitsForTheTest) {
    server::Scenario scenario;
    scenario.transport.initial_max_streams_uni = 2;
    auto relay = test::start_relay(scenario);
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    std::vector<std::uint64_t> tickets;
    for (int i = 0; i < 10; ++i) {
        tickets.push_back(client->start_uni(test::bytes_of(20'000, i)));
    }
    for (const auto ticket : tickets) {
        auto outcome = client->finish(ticket, 2s);
        ASSERT_TRUE(outcome) << outcome.error() << " ticket " << ticket;
        EXPECT_TRUE(outcome->delivered);
    }
    const auto record = relay->relay().connection(0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->streams.size(), 10u);
    EXPECT_LE(record->max_open_uni, 2u);

    auto closed = test::start_relay(server::no_stream_credit());
    ASSERT_TRUE(closed);
    auto waiting = test::connect(*closed);
    ASSERT_TRUE(waiting);
    const auto ticket = waiting->start_uni(test::bytes_of(100, 9));
    auto blocked = waiting->finish(ticket, 200ms);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, client::ClientErrorKind::NoStreamCredit);
    ASSERT_TRUE(closed->relay().raise_stream_limit(0, false, 1));
    auto sent = waiting->finish(ticket);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->delivered);
}

TEST(RelayStreamCredit, HeldReadCreditLetsNoByteBeyondTheAnnouncedStreamLimit) {
    server::Scenario scenario;
    scenario.credit_read_bytes = false;
    scenario.transport.initial_max_stream_data_uni = 1'000;
    auto relay = test::start_relay(scenario);
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    const auto bytes = test::bytes_of(5'000, 5);
    const auto ticket = client->start_uni(bytes);
    ASSERT_TRUE(relay->relay().wait_until(
        [](const relay::Records& records) {
            return !records.empty() && !records[0].streams.empty() && records[0].streams[0].received_bytes >= 1'000;
        },
        10s));
    auto blocked = client->finish(ticket, 300ms);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, client::ClientErrorKind::TimedOut);
    const auto record = relay->relay().connection(0);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->streams.size(), 1u);
    const auto& stream = record->streams.front();
    EXPECT_EQ(stream.received_bytes, 1'000u);
    EXPECT_EQ(stream.bytes, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1'000));
    EXPECT_FALSE(stream.fin);
}

TEST(RelayOwnStreams, ANoticeOnAUnidirectionalStreamAndAQuestionTheClientAnswers) {
    auto relay = test::start_relay();
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    ASSERT_TRUE(relay->relay().wait_handshake(0));
    const std::vector<std::uint8_t> notice{'n', 'o', 't', 'i', 'c', 'e'};
    const std::vector<std::uint8_t> question{'w', 'h', 'o', '?'};
    const std::vector<std::uint8_t> answer{'m', 'e'};
    const auto uni = relay->relay().open_stream(0, false, notice, true);
    const auto bidi = relay->relay().open_stream(0, true, question, true);
    ASSERT_TRUE(uni && bidi);
    ASSERT_TRUE(client->wait_incoming(2));
    const auto incoming = client->incoming();
    ASSERT_EQ(incoming.size(), 2u);
    for (const auto& stream : incoming) {
        EXPECT_TRUE(stream.fin);
        EXPECT_EQ(stream.bytes, stream.id == *uni ? notice : question);
        EXPECT_EQ(stream.bidirectional, stream.id == *bidi);
    }
    client->answer(*bidi, answer, true);
    const std::int64_t id = *bidi;
    EXPECT_TRUE(relay->relay().wait_until(
        [&](const relay::Records& records) {
            const auto* stream = records[0].stream(id);
            return stream != nullptr && stream->fin && stream->bytes == answer && !stream->client_opened;
        },
        5s));
}

// A long stream of the relay's and short ones opened just after it: one
// after another, none of the short ones ends before the long one, whose
// bytes fill the packets first (taken in turn, the short ones would end
// while the long one still sends).
TEST(RelayOwnStreams, OneAfterAnotherTheyEndInTheOrderTheyWereOpened) {
    server::Scenario scenario;
    scenario.stream_order = connection::StreamOrder::OneAfterAnother;
    auto relay = test::start_relay(scenario);
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    ASSERT_TRUE(relay->relay().wait_handshake(0));
    std::vector<std::vector<std::uint8_t>> sent{test::bytes_of(128 * 1024, 1)};
    for (std::uint64_t seed = 2; seed < 6; ++seed)
        sent.push_back(test::bytes_of(600, seed));
    std::vector<std::int64_t> ids;
    for (const auto& bytes : sent) {
        const auto id = relay->relay().open_stream(0, false, bytes, true);
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    ASSERT_TRUE(client->wait_incoming(sent.size()));
    const auto incoming = client->incoming();
    ASSERT_EQ(incoming.size(), sent.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto found =
            std::ranges::find_if(incoming, [&](const client::IncomingStream& s) { return s.id == ids[i]; });
        ASSERT_NE(found, incoming.end());
        EXPECT_EQ(found->bytes, sent[i]);
        EXPECT_EQ(found->end_order, std::optional<std::size_t>(i)) << "stream " << i;
    }
}

// Takes 10 ms over each message, as a relay checking its signatures would,
// and sends it back; notes when it began each one.
class SlowEcho final : public server::MessageHandler {
public:
    void on_connection(std::size_t, gnutls_session_t, server::MessageSender send) override {
        const std::lock_guard lock(mutex_);
        send_ = std::move(send);
    }
    void on_message(std::size_t, std::vector<std::uint8_t> message) override {
        server::MessageSender send;
        {
            const std::lock_guard lock(mutex_);
            begun_.push_back(std::chrono::steady_clock::now());
            send = send_;
        }
        std::this_thread::sleep_for(10ms);
        send(std::move(message));
    }
    void on_closed(std::size_t) override {}
    std::vector<std::chrono::steady_clock::time_point> begun() const {
        const std::lock_guard lock(mutex_);
        return begun_;
    }

private:
    mutable std::mutex mutex_;
    server::MessageSender send_;
    std::vector<std::chrono::steady_clock::time_point> begun_;
};

// Eight messages of a datagram each reach the relay together; the relay
// sends the first one back while it still works through the others, not
// only once it has handled everything it read.
TEST(RelayOwnStreams, WhatTheRelaySendsLeavesWhileItStillHandlesALongRead) {
    auto echo = std::make_shared<SlowEcho>();
    server::Scenario scenario;
    scenario.messages = echo;
    auto relay = test::start_relay(scenario);
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    ASSERT_TRUE(relay->relay().wait_handshake(0));
    constexpr std::size_t kMessages = 8;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint64_t> tickets;
    for (std::uint64_t seed = 1; seed <= kMessages; ++seed) {
        sent.push_back(test::bytes_of(1'100, seed));
        tickets.push_back(client->start_uni(sent.back()));
    }
    // When the first message came back whole.
    std::optional<std::chrono::steady_clock::time_point> first_back;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!first_back && std::chrono::steady_clock::now() < limit) {
        const auto incoming = client->incoming();
        if (std::ranges::any_of(incoming, [](const client::IncomingStream& s) { return s.fin; }))
            first_back = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(first_back);
    ASSERT_TRUE(client->wait_incoming(kMessages));
    for (const auto ticket : tickets)
        ASSERT_TRUE(client->finish(ticket));
    const auto begun = echo->begun();
    ASSERT_EQ(begun.size(), kMessages);
    EXPECT_LT(*first_back, begun.back()) << "the first message came back only after the relay began the last";
    auto incoming = client->incoming();
    std::vector<std::vector<std::uint8_t>> back;
    for (auto& stream : incoming)
        back.push_back(std::move(stream.bytes));
    std::ranges::sort(back);
    std::ranges::sort(sent);
    EXPECT_EQ(back, sent);
}

TEST(RelaySource, SendsTheRequestedNumberOfPatternBytes) {
    server::Scenario scenario;
    scenario.bidi = server::BidiBehaviour::Source;
    auto relay = test::start_relay(scenario);
    ASSERT_TRUE(relay);
    auto client = test::connect(*relay);
    ASSERT_TRUE(client);
    for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3 * 1024 * 1024 + 7}}) {
        auto received = client->request_source(count);
        ASSERT_TRUE(received) << received.error();
        EXPECT_EQ(*received, count);
    }
}

}  // namespace
}  // namespace korvane::testbed
