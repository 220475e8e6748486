// The peer-session direct send against the testbed's relay on loopback: the
// network layer is played by the test over real peer sessions (set up in
// process), a real emission gate and a wire envelope per packet, and the
// waits run on a manual clock. A send whose peer session is replaced while
// its stream opens is retried with the new session, at most three attempts;
// only failures before the write are retried; payloads of up to 524,288
// bytes are sent.
#include "relay/transport/direct_sender/session_packet_direct.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/transport/peer_authentication/peer_authentication.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/peer_session_pair.hpp"
#include "support/relay_client.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using metrics::RelayMetrics;
using test::eventually;
using test::start_relay;
using testbed::relay::Records;
using testbed::server::StreamRecord;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using SendResult = std::expected<void, SessionSendError>;

constexpr std::string_view kFirstRelay = "first-relay";

// The network and session layers as the direct send sees them: A registered,
// a route to B whose first hop is our client's connection, and packets
// carrying the payload in a wire envelope under a reservation of `gate`.
class TestNetwork final : public SessionSendNetwork {
public:
    TestNetwork(const test::PeerEnd& a, const test::PeerEnd& b, std::shared_ptr<rt::ManualClock> clock)
        : a_(a), b_(b), clock_(std::move(clock)) {
        identity_ = SessionSendIdentity{a.identity, a.manager};
    }

    std::optional<SessionSendIdentity> registered_identity_entry(std::span<const std::uint8_t> key) override {
        return std::ranges::equal(key, a_.identity->public_key().bytes()) ? std::optional(identity_) : std::nullopt;
    }
    std::shared_ptr<PeerControlSender> peer_control_sender(const SessionSendIdentity&, std::string_view) override {
        return std::make_shared<test::InProcessSender>(a_, b_, clock_);
    }
    rt::Task<std::expected<SessionSendRoute, std::string>> await_route_to_target(const SessionSendIdentity&,
                                                                                 std::string_view target) override {
        if (target != b_.text()) co_return std::unexpected(std::string("route identity is not registered"));
        co_return SessionSendRoute{nullptr, "circuit-1", std::string(kFirstRelay)};
    }
    std::expected<FirstHopView, std::string> first_hop_identity_view(const SessionSendIdentity&,
                                                                     const SessionSendRoute&) override {
        return FirstHopView{connected_relay, connection};
    }
    std::expected<void, std::string> session_first_hop_matches(const FirstHopView& view,
                                                               const SessionSendRoute& route) override {
        if (!route.first_hop) return std::unexpected(std::string("session circuit first hop is unavailable"));
        if (*route.first_hop != view.relay_identity)
            return std::unexpected(std::string("connected relay is not the session circuit first hop"));
        return {};
    }
    rt::Task<std::expected<PreparedSessionPacket, AnyError>> send_session_packet(
        const SessionSendIdentity&, const SessionSendRoute&, std::shared_ptr<session::AuthenticatedSession> session,
        SessionPayload payload) override {
        sessions.push_back(std::move(session));
        prepared.fetch_add(1, std::memory_order_release);
        if (preparation_failure) co_return std::unexpected(*preparation_failure);
        const std::string owner = a_.text();
        auto envelope = wire::build_wire_envelope({.pub_key = owner, .data = payload.bytes()});
        const bytes_view bytes = envelope.bytes();
        envelopes.emplace_back(bytes.begin(), bytes.end());
        const EmissionDeadline deadline = clock_->now() + 9s;
        auto reservation = co_await acquire_managed_emission_reservation(gate, bytes.size(), deadline);
        if (!reservation) co_return std::unexpected(std::move(reservation.error()));
        ManagedPayloadReservation managed(gate, deadline, bytes.size(), std::move(*reservation));
        co_return PreparedSessionPacket{std::move(envelope), std::move(managed), deadline};
    }
    rt::Task<std::expected<void, AnyError>> admit_managed_payload(const SessionSendIdentity&, const FirstHopView&,
                                                                  PreparedSessionPacket&) override {
        on_admission();
        if (admission_failure) co_return std::unexpected(*admission_failure);
        co_return std::expected<void, AnyError>{};
    }

    using bytes_view = std::span<const std::uint8_t>;
    DirectRelayConnection connection;
    std::string connected_relay{kFirstRelay};
    EmissionGate gate = new_emission_gate(rt::system_clock());
    std::optional<AnyError> preparation_failure;
    std::optional<AnyError> admission_failure;
    // Runs as each packet is admitted.
    std::function<void()> on_admission = [] {};
    // Per prepared packet: the session it was prepared for and its envelope.
    std::vector<std::shared_ptr<session::AuthenticatedSession>> sessions;
    std::vector<Bytes> envelopes;
    // How many packets were prepared: the test thread polls this while a
    // send runs, and reads `sessions` only once the send has ended.
    std::atomic<std::size_t> prepared{0};

private:
    test::PeerEnd a_;
    test::PeerEnd b_;
    std::shared_ptr<rt::ManualClock> clock_;
    SessionSendIdentity identity_;
};

// The payload lent, or with `shared` handed over with its shared owner.
rt::Task<SendResult> send_owned(TestNetwork* network, Bytes identity, std::string target, Bytes payload,
                                RelayMetrics* metrics, bool shared) {
    const SessionPayload handed = shared ? SessionPayload(std::make_shared<const Bytes>(std::move(payload)))
                                         : SessionPayload(std::span<const std::uint8_t>(payload));
    co_return co_await send_session_packet_direct(*network, identity, target, handed, *metrics);
}

class SessionPacketDirectTest : public test::RelayClientTest {
protected:
    // A relay of `scenario`, our client on it, the network over it and a
    // peer session from A to B in force.
    bool start(testbed::server::Scenario scenario = {}) {
        relay_ = start_relay(std::move(scenario));
        if (!relay_ || !connect(*relay_)) return false;
        network_.connection = direct_relay_connection(*client_);
        network_.connection.clock = clock_;
        network_.sessions.clear();
        network_.envelopes.clear();
        network_.prepared = 0;
        return replace_session();
    }

    // Ends A's session with B and sets up a new one, as another task would.
    bool replace_session() {
        (void)circuit::drop_peer_session(*a_.manager, b_.text());
        auto sender = std::make_shared<test::InProcessSender>(a_, b_, clock_);
        auto session = runtime_.block_on(authenticate_peer_session(a_.manager, b_.text(), sender));
        EXPECT_TRUE(session && *session) << "no peer session";
        return session && *session;
    }

    rt::JoinHandle<SendResult> spawn_send(Bytes payload, std::optional<Bytes> identity = std::nullopt,
                                          bool shared = false) {
        const auto key = a_.identity->public_key().bytes();
        return runtime_.spawn(send_owned(&network_, identity.value_or(Bytes(key.begin(), key.end())), b_.text(),
                                         std::move(payload), &metrics_, shared));
    }
    SendResult join(rt::JoinHandle<SendResult>& send) {
        auto joined = runtime_.block_on(send.join());
        if (!joined || !*joined) {
            ADD_FAILURE() << "the send did not return";
            return std::unexpected(SessionSendError{"no result"});
        }
        return std::move(**joined);
    }
    static std::string error_of(const SendResult& result) { return result ? std::string() : result.error().text; }

    bool streams_ended(std::size_t count) {
        return relay_->wait_until([count](const Records& r) { return r.front().client_streams_ended >= count; },
                                  10'000ms);
    }
    StreamRecord stream(std::size_t i) const { return relay_->connection(0)->streams.at(i); }

    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    test::PeerEnd a_{211, clock_};
    test::PeerEnd b_{212, clock_};
    TestNetwork network_{a_, b_, clock_};
    std::unique_ptr<testbed::relay::TestRelay> relay_;
    RelayMetrics metrics_;
};

TEST_F(SessionPacketDirectTest, APayloadOfUpTo524288BytesReachesTheRelayInItsEnvelope) {
    ASSERT_TRUE(start());
    // An envelope of a few KiB is copied into its stream, a larger one
    // handed to it as it is; a payload lent or shared.
    for (const auto& [size, shared] :
         {std::pair{std::size_t{1}, false}, std::pair{std::size_t{1}, true}, std::pair{kMaxSessionPayloadBytes, false},
          std::pair{kMaxSessionPayloadBytes, true}}) {
        SCOPED_TRACE(std::to_string(size) + (shared ? " shared" : " lent"));
        const std::size_t before = network_.envelopes.size();
        auto send = spawn_send(test::pattern_message(size, size), std::nullopt, shared);
        const SendResult result = join(send);
        ASSERT_TRUE(result) << result.error().text;
        ASSERT_EQ(network_.envelopes.size(), before + 1);
        ASSERT_TRUE(streams_ended(before + 1));
        const StreamRecord written = stream(before);
        EXPECT_TRUE(written.fin);
        EXPECT_EQ(written.bytes, network_.envelopes.back());
        const auto view = wire::read_envelope_view(written.bytes);
        ASSERT_TRUE(view);
        EXPECT_TRUE(std::ranges::equal(view->data, test::pattern_message(size, size)));
    }
}

TEST_F(SessionPacketDirectTest, RefusalsBeforeAnyPacketIsPrepared) {
    ASSERT_TRUE(start());
    const struct {
        const char* what;
        std::size_t size;
        bool registered;
        const char* connected_relay;
        const char* error;
    } rows[] = {
        {"a payload one byte too large", kMaxSessionPayloadBytes + 1, true, "first-relay",
         "Encrypted payload exceeds the supported size"},
        {"an identity not registered", 100, false, "first-relay", "live session identity is not registered"},
        {"a connection to another relay", 100, true, "other-relay",
         "connected relay is not the session circuit first hop"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        network_.connected_relay = row.connected_relay;
        auto send = spawn_send(test::pattern_message(row.size),
                               row.registered ? std::nullopt : std::optional<Bytes>(Bytes(32, 7)));
        EXPECT_EQ(error_of(join(send)), row.error);
    }
    EXPECT_TRUE(network_.sessions.empty());
    EXPECT_TRUE(test::stays_false([&] { return !relay_->connection(0)->streams.empty(); }));
}

TEST_F(SessionPacketDirectTest, ASessionReplacedWhileTheStreamOpensIsRetriedWithTheNewSessionUpToThreeAttempts) {
    // The first attempt's open waits for stream credit while another task
    // replaces the session. A stream reset before it carried anything gives
    // its credit back, so the later attempts do not wait; the row's later
    // replacements come while their packets are admitted, before the open.
    const struct {
        const char* what;
        bool replace_later;
        const char* error;
    } rows[] = {
        {"the second attempt goes through", false, ""},
        {"every attempt's session is replaced", true,
         "peer session prewrite retry limit reached: packet was not emitted: peer session changed before emission"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(start(testbed::server::no_stream_credit()));
        network_.on_admission = [&] {
            if (row.replace_later && network_.sessions.size() > 1)
                (void)circuit::drop_peer_session(*a_.manager, b_.text());
        };
        auto send = spawn_send(test::pattern_message(2'000));
        // The open waits for credit on its 5-second timer.
        ASSERT_TRUE(eventually(
            [&] { return network_.prepared.load(std::memory_order_acquire) == 1 && clock_->sleepers() == 1; }));
        ASSERT_TRUE(replace_session());
        ASSERT_TRUE(relay_->raise_stream_limit(0, false, 1));
        const SendResult result = join(send);
        EXPECT_EQ(error_of(result), row.error);

        const std::size_t attempts = row.replace_later ? kSessionSendAttempts : 2;
        ASSERT_EQ(network_.sessions.size(), attempts);
        for (std::size_t i = 1; i < attempts; ++i)
            EXPECT_NE(network_.sessions[i], network_.sessions[i - 1]) << "attempt " << i << " reused the old session";
        ASSERT_TRUE(streams_ended(attempts));
        for (std::size_t i = 0; i < attempts; ++i) {
            const StreamRecord written = stream(i);
            const bool last_sent = result && i + 1 == attempts;
            EXPECT_EQ(written.fin, last_sent) << "stream " << i;
            EXPECT_EQ(written.reset_code, last_sent ? std::nullopt : std::optional<std::uint64_t>(0)) << i;
            EXPECT_EQ(written.bytes, last_sent ? network_.envelopes.back() : Bytes()) << "stream " << i;
        }
        network_.on_admission = [] {};
    }
}

TEST_F(SessionPacketDirectTest, OnlyFailuresBeforeTheWriteAreRetried) {
    // The envelope needs more stream credit than it gets, so its write still
    // waits when the relay stops it: bytes have left, nothing is retried.
    testbed::server::Scenario stopping;
    stopping.transport.initial_max_stream_data_uni = 2'000;
    stopping.stop_sending = testbed::server::StreamFault{.stream_ordinal = 0, .after_bytes = 1'000, .code = 7};
    const AnyError expired(PreEmissionFailure{AnyError(SignedSessionPacketExpired{})});
    const AnyError refused(
        PreEmissionFailure{AnyError(SessionSendError{"managed payload permit belongs to a "
                                                     "different relay identity view"})});
    const struct {
        const char* what;
        testbed::server::Scenario scenario;
        std::optional<AnyError> preparation;
        std::optional<AnyError> admission;
        std::size_t size;
        std::size_t prepared;
        std::string error;
    } rows[] = {
        {"an admission expiry",
         {},
         std::nullopt,
         expired,
         100,
         3,
         "peer session prewrite retry limit reached: packet was not emitted: signed peer session packet expired "
         "before emission"},
        {"another admission failure",
         {},
         std::nullopt,
         refused,
         100,
         1,
         "packet was not emitted: managed payload permit belongs to a different relay identity view"},
        {"a preparation failure",
         {},
         AnyError(SessionSendError{"proof-of-work producer budget closed"}),
         std::nullopt,
         100,
         1,
         "proof-of-work producer budget closed"},
        {"a write stopped by the relay", stopping, std::nullopt, std::nullopt, 5'000, 1,
         "sending stopped by peer: error 7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(start(row.scenario));
        network_.preparation_failure = row.preparation;
        network_.admission_failure = row.admission;
        auto send = spawn_send(test::pattern_message(row.size));
        EXPECT_EQ(error_of(join(send)), row.error);
        EXPECT_EQ(network_.sessions.size(), row.prepared);
    }
}

// A seal that may outlive the preparation takes the sender's owner when
// there is one, else a copy of the borrowed bytes that stays whole after the
// sender's bytes change.
TEST(SessionPayloadTest, AnOwnerIsTheSendersOrACopyOfTheBorrowedBytes) {
    Bytes bytes{1, 2, 3};
    const SessionPayload borrowed{std::span<const std::uint8_t>(bytes)};
    EXPECT_EQ(borrowed.bytes().data(), bytes.data());
    const auto copy = borrowed.owned();
    ASSERT_TRUE(copy);
    bytes[0] = 9;
    EXPECT_EQ(*copy, (Bytes{1, 2, 3}));
    EXPECT_NE(borrowed.owned(), copy);

    const auto shared = std::make_shared<const Bytes>(Bytes{4, 5});
    const SessionPayload owned{shared};
    EXPECT_EQ(owned.owned(), shared);
    EXPECT_EQ(owned.bytes().data(), shared->data());
    EXPECT_EQ(owned.size(), 2u);

    const SessionPayload none{std::shared_ptr<const Bytes>()};
    EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace korvane::relay::transport
