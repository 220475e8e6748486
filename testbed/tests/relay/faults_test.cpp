// Each scripted fault of the test relay reaches the libngtcp2 client with
// its code and reason, and the relay records what it did.

#include <gtest/gtest.h>

#include <functional>

#include "support/relay_support.hpp"

namespace korvane::testbed {
namespace {

using namespace std::chrono_literals;
using connection::EndKind;

// One scripted fault. The arrange step edits the relay's scenario and the client's options before
// the relay starts; the check step then drives a client against the running relay and compares
// what both sides saw.
struct FaultCase {
    const char* name;
    std::function<void(server::Scenario&, client::ClientOptions&)> arrange;
    std::function<void(relay::TestRelay&, const client::ClientOptions&)> check;
};

// Reports a failed connect without ending the test, because a function that returns a value cannot
// use ASSERT. Callers must check for null themselves.
std::unique_ptr<client::Ngtcp2Client> connected(const client::ClientOptions& options) {
    auto made = client::Ngtcp2Client::connect(options);
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
}

// The ASSERT leaves only this helper, so the calling check goes on after a missing end.
void expect_end(const std::optional<connection::ConnectionEnd>& end, EndKind kind, bool application, std::uint64_t code,
                const std::string& reason) {
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, kind) << *end;
    EXPECT_EQ(end->application, application) << *end;
    EXPECT_EQ(end->code, code) << *end;
    EXPECT_EQ(end->reason, reason) << *end;
}

// The codes differ from case to case (7, 9, 42, 0x0a, 0x2), so a code that came from the wrong
// fault would not match.
const std::vector<FaultCase> kFaults{
    {"stop sending",
     [](server::Scenario& s, client::ClientOptions&) {
         // The 256 KiB payload is sixteen times the 16 KiB the client may send on the stream at
         // first. It therefore cannot finish on its initial credit, which keeps the stream open
         // for the stop to reach it and bounds what the relay may have received.
         s.stop_sending = server::StreamFault{0, 1'000, 7};
         s.transport.initial_max_stream_data_uni = 16 * 1024;
     },
     [](relay::TestRelay& relay, const client::ClientOptions& options) {
         auto client = connected(options);
         ASSERT_TRUE(client);
         auto outcome = client->send_uni(test::bytes_of(256 * 1024, 1));
         ASSERT_TRUE(outcome) << outcome.error();
         EXPECT_FALSE(outcome->delivered);
         EXPECT_EQ(outcome->stopped, 7u);
         const auto record = relay.connection(0);
         ASSERT_TRUE(record && record->stream(outcome->id));
         EXPECT_EQ(record->stream(outcome->id)->stop_sending_sent, 7u);
         EXPECT_LE(record->stream(outcome->id)->received_bytes, 16u * 1024);
     }},
    {"reset stream",
     [](server::Scenario& s, client::ClientOptions&) {
         // The reset must end just the one stream. The exchange fails with code 9, and a second
         // exchange on the same connection has to succeed.
         s.reset_stream = server::StreamFault{0, 4'096, 9};
     },
     [](relay::TestRelay&, const client::ClientOptions& options) {
         auto client = connected(options);
         ASSERT_TRUE(client);
         auto echoed = client->exchange(test::bytes_of(256 * 1024, 2));
         ASSERT_FALSE(echoed);
         EXPECT_EQ(echoed.error().kind, client::ClientErrorKind::StreamReset);
         EXPECT_EQ(echoed.error().code, 9u);
         // The next stream is echoed whole.
         const auto bytes = test::bytes_of(8'000, 3);
         const auto echoed_again = client->exchange(bytes);
         ASSERT_TRUE(echoed_again) << echoed_again.error();
         EXPECT_EQ(*echoed_again, bytes);
     }},
    {"application close after the handshake",
     [](server::Scenario& s, client::ClientOptions&) {
         // Both ends describe the same close: the client records it as the peer's, the relay as
         // its own, with equal code and reason.
         s.close = server::CloseFault{true, 42, "going away", 0};
     },
     [](relay::TestRelay& relay, const client::ClientOptions& options) {
         auto client = connected(options);
         ASSERT_TRUE(client);
         const auto end = client->wait_closed();
         ASSERT_TRUE(end) << end.error();
         expect_end(*end, EndKind::PeerClosed, true, 42, "going away");
         const auto record = relay.connection(0);
         ASSERT_TRUE(record);
         expect_end(record->end, EndKind::LocalClosed, true, 42, "going away");
     }},
    {"transport close after a stream",
     [](server::Scenario& s, client::ClientOptions&) {
         // Differs from the case above in being a transport close, so the application flag must be
         // false. The echo is checked first, as it has to arrive whole before the connection ends.
         s.close = server::CloseFault{false, 0x0a, "protocol violation", 1};
     },
     [](relay::TestRelay&, const client::ClientOptions& options) {
         auto client = connected(options);
         ASSERT_TRUE(client);
         const auto bytes = test::bytes_of(1'000, 4);
         const auto echoed = client->exchange(bytes);
         ASSERT_TRUE(echoed) << echoed.error();
         EXPECT_EQ(*echoed, bytes);
         const auto end = client->wait_closed();
         ASSERT_TRUE(end) << end.error();
         expect_end(*end, EndKind::PeerClosed, false, 0x0a, "protocol violation");
     }},
    {"silence from the first Initial",
     [](server::Scenario& s, client::ClientOptions& o) {
         s.silence = server::Silence::FromFirstInitial;
         // Nothing answers, so the client's own timer ends the attempt; 300 ms keeps the case
         // short.
         o.handshake_timeout = 300ms;
     },
     [](relay::TestRelay& relay, const client::ClientOptions& options) {
         // Calls connect directly because failure is the expected result here, and the connected
         // helper would report it as an error.
         auto client = client::Ngtcp2Client::connect(options);
         ASSERT_FALSE(client);
         EXPECT_EQ(client.error().kind, client::ClientErrorKind::Handshake);
         ASSERT_TRUE(client.error().end);
         EXPECT_EQ(client.error().end->kind, EndKind::HandshakeTimeout);
         EXPECT_GT(relay.ignored_datagrams(), 0u);
         // Ignored datagrams leave no connection record behind, unlike the refused handshake
         // below.
         EXPECT_TRUE(relay.connections().empty());
     }},
    {"silence after the handshake",
     [](server::Scenario& s, client::ClientOptions& o) {
         s.silence = server::Silence::AfterHandshake;
         // With no answers coming, only the idle timeout can end the connection, and 300 ms keeps
         // the wait short.
         o.transport.max_idle_timeout_ms = 300;
     },
     [](relay::TestRelay& relay, const client::ClientOptions& options) {
         auto client = connected(options);
         ASSERT_TRUE(client);
         // Gives the relay something to ignore after the handshake. Whether the stream is
         // delivered does not matter, so the result is not looked at.
         client->start_uni(test::bytes_of(100, 5));
         const auto end = client->wait_closed();
         ASSERT_TRUE(end) << end.error();
         EXPECT_EQ(end->kind, EndKind::IdleTimeout);
         const auto record = relay.connection(0);
         ASSERT_TRUE(record);
         EXPECT_TRUE(record->handshake_completed);
         EXPECT_GT(relay.ignored_datagrams(), 0u);
     }},
    {"refused handshake",
     [](server::Scenario& s, client::ClientOptions&) {
         // Unlike silence, a refusal reaches the client as a close with code and reason, and the
         // relay keeps a record marked refused whose handshake never completed.
         s.refuse_handshake = server::RefusedHandshake{0x2, "refused by test"};
     },
     [](relay::TestRelay& relay, const client::ClientOptions& options) {
         auto client = client::Ngtcp2Client::connect(options);
         ASSERT_FALSE(client);
         EXPECT_EQ(client.error().kind, client::ClientErrorKind::Handshake);
         expect_end(client.error().end, EndKind::PeerClosed, false, 0x2, "refused by test");
         const auto record = relay.connection(0);
         ASSERT_TRUE(record);
         EXPECT_TRUE(record->refused);
         EXPECT_FALSE(record->handshake_completed);
     }},
    {"stateless reset", [](server::Scenario& s, client::ClientOptions&) { s.stateless_reset_after_streams = 0; },
     [](relay::TestRelay& relay, const client::ClientOptions& options) {
         auto client = connected(options);
         ASSERT_TRUE(client);
         // The relay forgets the connection once its handshake is done and
         // answers the client's next packet with a reset.
         auto after = client->exchange(test::bytes_of(1'000, 6));
         ASSERT_FALSE(after);
         EXPECT_EQ(after.error().kind, client::ClientErrorKind::ConnectionEnded);
         ASSERT_TRUE(after.error().end);
         // A stateless reset carries no code or reason, so only the kind of end is compared. The
         // relay's record outlives the connection it has forgotten.
         EXPECT_EQ(after.error().end->kind, EndKind::StatelessReset);
         const auto record = relay.connection(0);
         ASSERT_TRUE(record);
         EXPECT_TRUE(record->stateless_reset_sent);
     }},
};

// Each case gets a fresh scenario, fresh options and its own relay, so connection 0 is the one
// that case made. A failed ASSERT inside a check leaves only that check, and the loop goes on to
// the next fault.
TEST(RelayFaults, EachScriptedFaultReachesTheClientWithItsCodeAndReason) {
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        server::Scenario scenario;
        client::ClientOptions options;
        // Must come before the relay starts, since the scenario is handed over at that point.
        fault.arrange(scenario, options);
        auto relay = test::start_relay(scenario);
        ASSERT_TRUE(relay);
        const client::ClientOptions defaults = relay->client_options();
        // Only the server is taken from the relay's defaults. Taking them whole would overwrite
        // what arrange set, such as the 300 ms timeouts.
        options.server = defaults.server;
        fault.check(relay->relay(), options);
    }
}

}  // namespace
}  // namespace korvane::testbed
