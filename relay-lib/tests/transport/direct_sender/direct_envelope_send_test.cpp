// The direct send of one envelope against the testbed's relay on loopback,
// its waits on a manual clock: the envelope arrives whole on a stream of its
// own up to the receive limit; an expired packet opens no stream and gives
// its credit back; a stalled open ends at the nearer of its 5 seconds and the
// packet's deadline; a peer session replaced while the stream opens leaves
// that stream reset with code 0 and unwritten, and so does a send abandoned
// in the middle of its write.
#include "relay/transport/direct_sender/direct_envelope_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/protocol/constants.hpp"
#include "relay/transport/peer_authentication/peer_authentication.hpp"
#include "relay/transport/send_errors.hpp"
#include "support/emission_gate_support.hpp"
#include "support/peer_session_pair.hpp"
#include "support/relay_client.hpp"

namespace korvane::relay::transport {
namespace {

namespace rt = platform::runtime;
using circuit::Deadline;
using metrics::RelayMetrics;
using metrics::SendPathKind;
using metrics::SendPhase;
using test::eventually;
using test::start_relay;
using testbed::relay::Records;
using testbed::server::StreamRecord;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;
using SendResult = std::expected<void, AnyError>;

// Owns the envelope for the send.
rt::Task<SendResult> send_owned(DirectRelayConnection relay, Bytes envelope, EmissionReservation reservation,
                                std::optional<Deadline> deadline, PeerSessionGuard guard, RelayMetrics* metrics) {
    // The parameters are held by value in the coroutine's frame, so the envelope stays valid while
    // the inner send is suspended. The metrics come as a bare pointer and must outlive the task.
    co_return co_await send_direct_envelope(std::move(relay), envelope, std::move(reservation), deadline,
                                            std::move(guard), *metrics);
}

// The relay is real and reached over loopback, while both peer ends live in this process. One
// manual clock drives the peer ends, the gates and the send's own waits, so a test decides when a
// timeout strikes.
class DirectEnvelopeSendTest : public test::RelayClientTest {
protected:
    // A relay of `scenario`, our client on it and a peer session from A to B
    // (set up in process).
    bool start(testbed::server::Scenario scenario = {}) {
        relay_ = start_relay(std::move(scenario));
        if (!relay_ || !connect(*relay_)) return false;
        peer_ = b_.text();
        auto sender = std::make_shared<test::InProcessSender>(a_, b_, clock_);
        // The session ends up in A's manager, where guard() looks it up by the peer's text. It is
        // set up through the in-process sender, so it opens no stream on the relay and the stream
        // counts in the tests stay exact.
        auto session = runtime_.block_on(authenticate_peer_session(a_.manager, b_.text(), sender));
        if (!session || !*session) {
            ADD_FAILURE() << "no peer session";
            return false;
        }
        return true;
    }

    // The connection taken from the client gets the fixture's clock in place of its own. Without
    // this, advancing the clock would not move the 5-second limit on the open.
    DirectRelayConnection relay_connection() const {
        DirectRelayConnection relay = direct_relay_connection(*client_);
        relay.clock = clock_;
        return relay;
    }
    // The guard borrows the peer's text, as a sender's does, from here.
    PeerSessionGuard guard() const { return {a_.manager, peer_, circuit::usable_peer_session(*a_.manager, peer_)}; }

    // The guard is built at this call, so it holds the session that is usable now and not the one
    // at the time of the write. The replaced-session test depends on that.
    rt::JoinHandle<SendResult> spawn_send(Bytes envelope, EmissionReservation reservation,
                                          std::optional<Deadline> deadline = std::nullopt) {
        return runtime_.spawn(
            send_owned(relay_connection(), std::move(envelope), std::move(reservation), deadline, guard(), &metrics_));
    }
    // There are two layers to unpack: whether the task could be joined, and what it returned. If
    // it gave no result the test is marked as failed, and the error returned only fills the return
    // type. A cancelled send must not be joined through here.
    SendResult join(rt::JoinHandle<SendResult>& send) {
        auto joined = runtime_.block_on(send.join());
        if (!joined || !*joined) {
            ADD_FAILURE() << "the send did not return";
            return std::unexpected(AnyError(SessionChanged{}));
        }
        return std::move(**joined);
    }
    // Success gives an empty text, so a table can list expected errors and use "" for a send that
    // has to work.
    std::string error_of(const SendResult& result) const { return result ? std::string() : result.error().message(); }

    // A reservation of an ungoverned gate.
    EmissionReservation free_reservation(std::uint64_t bytes) {
        auto granted = runtime_.block_on(acquire_emission_reservation(new_emission_gate(clock_), bytes, {}, false));
        EXPECT_TRUE(granted && *granted);
        return granted && *granted ? std::move(**granted) : EmissionReservation();
    }

    // The text has three counts. As the tests below use it, they stand for succeeded, failed and
    // cancelled: two completed sends give 2/0/0, three timed-out opens 0/3/0 and one aborted write
    // 0/0/1.
    std::string phase(SendPhase column) const {
        return test::phase_outcomes(metrics_, SendPathKind::ReservedLiveSession, column);
    }
    // A test has to wait for the send to sleep on the clock before advancing it. Advancing earlier
    // would move the time before the limit was set, and the limit would then lie further ahead
    // than the test assumes.
    bool open_waits() {
        return eventually([&] { return clock_->sleepers() == 1; });
    }
    // A connection the relay has no record of counts as having no streams.
    std::size_t relay_streams() const {
        const auto record = relay_->connection(0);
        return record ? record->streams.size() : 0;
    }

    // The clock has to stay above the two peer ends: members are initialised in the order they are
    // declared, and both take the clock.
    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    test::PeerEnd a_{201, clock_};
    test::PeerEnd b_{202, clock_};
    std::unique_ptr<testbed::relay::TestRelay> relay_;
    std::string peer_;
    RelayMetrics metrics_;
};

TEST_F(DirectEnvelopeSendTest, AnEnvelopeOfUpToTheReceiveLimitTravelsWholeOnAStreamOfItsOwn) {
    ASSERT_TRUE(start());
    // The rows stand on both sides of each limit: 1 byte and the maximum go through, one byte more
    // and an empty envelope are refused.
    const struct {
        std::size_t size;
        const char* error;
    } rows[] = {
        {1, ""},
        {protocol::kMaxStreamBytes, ""},
        {protocol::kMaxStreamBytes + 1, "packet was not emitted: batch sender payload exceeds receive limit"},
        {0, "packet was not emitted: empty batch sender payload"},
    };
    std::size_t written = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        const Bytes envelope = test::pattern_message(row.size, row.size);
        const bool fits = row.size > 0 && row.size <= protocol::kMaxStreamBytes;
        // The refused sizes are sent with an empty reservation, so their refusal cannot depend on
        // credit having been granted.
        auto send = spawn_send(envelope, fits ? free_reservation(row.size) : EmissionReservation());
        const SendResult result = join(send);
        EXPECT_EQ(error_of(result), row.error);
        if (!result) {
            // This error in the chain tells a caller that nothing of the packet has left, which
            // the zero streams of the refused rows confirm.
            EXPECT_TRUE(result.error().chain_contains<PreEmissionFailure>());
            continue;
        }
        ++written;
        // The send can return before the relay has read the stream to its end, so the relay's own
        // count is awaited before its record is compared.
        ASSERT_TRUE(
            relay_->wait_until([&](const Records& r) { return r.front().client_streams_ended >= written; }, 10'000ms));
        const StreamRecord stream = relay_->connection(0)->streams.at(written - 1);
        EXPECT_TRUE(stream.fin);
        EXPECT_FALSE(stream.reset_code);
        EXPECT_EQ(stream.bytes, envelope);
    }
    EXPECT_EQ(relay_streams(), 2u) << "a refused envelope opens no stream";
    // Four sends but only two opens and two writes are recorded: the size checks come before
    // either phase starts.
    EXPECT_EQ(phase(SendPhase::QuicOpen), "2/0/0");
    EXPECT_EQ(phase(SendPhase::QuicWrite), "2/0/0");
}

TEST_F(DirectEnvelopeSendTest, AnExpiredPacketOpensNoStreamAndGivesItsCreditBack) {
    ASSERT_TRUE(start());
    const EmissionGate gate = new_emission_gate(clock_);
    // A policy that is switched on makes the reservation a charged one. Only then is there
    // outstanding credit whose return can be observed.
    set_emission_policy(gate, true, 1'000'000, 65'536);
    auto granted = runtime_.block_on(acquire_emission_reservation(gate, 1'000, {}, false));
    ASSERT_TRUE(granted && *granted);
    ASSERT_TRUE((*granted)->charged());
    EXPECT_EQ(test::view(gate).outstanding, test::units(1'000));

    // The deadline is the current instant itself, so reaching it already counts as expired.
    auto send = spawn_send(test::pattern_message(1'000), std::move(**granted), clock_->now());
    const SendResult result = join(send);
    EXPECT_EQ(error_of(result), "packet was not emitted: signed packet expired before transport emission");
    // The reservation was moved into the send. Its credit is back once the send has returned,
    // although nothing was written.
    EXPECT_EQ(test::view(gate).outstanding, 0u);
    // A stream opened by mistake could reach the relay late, so the count is watched for a while
    // instead of being read once.
    EXPECT_TRUE(test::stays_false([&] { return relay_streams() > 0; }));
    EXPECT_EQ(phase(SendPhase::QuicOpen), "0/0/0");
}

TEST_F(DirectEnvelopeSendTest, AStalledOpenEndsAtItsNearerDeadline) {
    // The nearer limit decides both the time and the message: of 2 s and 5 s the packet's deadline
    // wins, without a deadline the open's 5 s apply, and of 7 s and 5 s the open's limit wins
    // again.
    const struct {
        const char* what;
        std::optional<rt::Duration> emission;
        rt::Duration stall;
        const char* error;
    } rows[] = {
        {"a packet deadline in 2 s", 2s, 2s, "packet was not emitted: signed packet expired before transport emission"},
        {"no packet deadline", std::nullopt, 5s, "packet was not emitted: batch sender direct send timed out"},
        {"a packet deadline past the open's 5 s", 7s, 5s, "packet was not emitted: batch sender direct send timed out"},
    };
    // The relay grants no stream, so each open stays pending until a limit ends it. All rows use
    // the same connection, so a timed-out open must not get in the way of the next one.
    ASSERT_TRUE(start(testbed::server::no_stream_credit()));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<Deadline> deadline;
        if (row.emission) deadline = clock_->now() + *row.emission;
        auto send = spawn_send(test::pattern_message(100), free_reservation(100), deadline);
        ASSERT_TRUE(open_waits());
        // For the first row this stops at 1,999 ms, where the send must still be waiting. The last
        // millisecond then ends it, which pins the limit to the millisecond.
        clock_->advance(row.stall - 1ms);
        EXPECT_TRUE(test::stays_false([&] { return send.is_finished(); }));
        clock_->advance(1ms);
        EXPECT_EQ(error_of(join(send)), row.error);
    }
    EXPECT_EQ(phase(SendPhase::QuicOpen), "0/3/0");
    EXPECT_EQ(relay_streams(), 0u);
}

TEST_F(DirectEnvelopeSendTest, APeerSessionReplacedWhileTheStreamOpensLeavesItResetAndUnwritten) {
    ASSERT_TRUE(start(testbed::server::no_stream_credit()));
    const EmissionGate gate = new_emission_gate(clock_);
    set_emission_policy(gate, true, 1'000'000, 65'536);
    auto granted = runtime_.block_on(acquire_emission_reservation(gate, 1'000, {}, false));
    ASSERT_TRUE(granted && *granted);
    // The session is noted before the send starts, so that the check below can prove the new one
    // is really different and not the old one found again.
    const auto sealed_for = circuit::usable_peer_session(*a_.manager, b_.text());

    auto send = spawn_send(test::pattern_message(1'000), std::move(**granted));
    // The send now holds its guard and is waiting for a stream. The session is therefore replaced
    // after the guard was made and before the write.
    ASSERT_TRUE(open_waits());
    // Another task replaces the session with B meanwhile.
    ASSERT_TRUE(circuit::drop_peer_session(*a_.manager, b_.text()).value_or(false));
    // A fresh session is set up and not merely the old one removed. The send must fail because the
    // session differs, even though a usable one for the same peer exists.
    auto sender = std::make_shared<test::InProcessSender>(a_, b_, clock_);
    const auto replaced = runtime_.block_on(authenticate_peer_session(a_.manager, b_.text(), sender));
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_NE(**replaced, sealed_for);
    // The stream is granted only after the replacement. In the other order, the open could
    // complete and the envelope be written under the old session.
    ASSERT_TRUE(relay_->raise_stream_limit(0, false, 1));

    const SendResult result = join(send);
    EXPECT_EQ(error_of(result), "packet was not emitted: peer session changed before emission");
    // The cause is kept as a type in the chain, so a caller can recognise a changed session
    // without reading the message.
    EXPECT_TRUE(!result && result.error().chain_contains<SessionChanged>());
    EXPECT_EQ(test::view(gate).outstanding, 0u);
    ASSERT_TRUE(relay_->wait_until([](const Records& r) { return r.front().client_streams_ended == 1; }, 10'000ms));
    const StreamRecord stream = relay_->connection(0)->streams.at(0);
    EXPECT_FALSE(stream.fin);
    EXPECT_EQ(stream.reset_code, 0u);
    EXPECT_TRUE(stream.bytes.empty());
    // The open itself succeeded and is counted so, although the send failed. The write is not
    // counted at all, as the session was checked before it began.
    EXPECT_EQ(phase(SendPhase::QuicOpen), "1/0/0");
    EXPECT_EQ(phase(SendPhase::QuicWrite), "0/0/0");
}

TEST_F(DirectEnvelopeSendTest, ASendAbandonedMidWriteLeavesItsStreamResetNeverFinished) {
    // Less stream credit than the envelope needs, and the relay gives none
    // back for what it reads: the write waits with exactly 1,000 bytes sent
    // when its task is cancelled.
    testbed::server::Scenario scenario;
    // Of the 5,000 bytes only 1,000 fit into the stream's credit, so 4,000 are still unwritten
    // when the send is aborted.
    scenario.transport.initial_max_stream_data_uni = 1'000;
    scenario.credit_read_bytes = false;
    ASSERT_TRUE(start(scenario));
    const EmissionGate gate = new_emission_gate(clock_);
    set_emission_policy(gate, true, 1'000'000, 65'536);
    auto granted = runtime_.block_on(acquire_emission_reservation(gate, 5'000, {}, false));
    ASSERT_TRUE(granted && *granted);

    const Bytes envelope = test::pattern_message(5'000);
    auto send = spawn_send(envelope, std::move(**granted));
    // The abort has to hit a write that is partly done. Waiting for the bytes at the relay makes
    // sure they have arrived and are not merely queued on the client.
    ASSERT_TRUE(relay_->wait_until(
        [](const Records& r) { return !r.front().streams.empty() && r.front().streams.front().bytes.size() == 1'000; },
        10'000ms));
    ASSERT_TRUE(open_waits()) << "the write waits on its timer";
    EXPECT_FALSE(send.is_finished());
    // Aborting drops the coroutine at the point where it waits, so the reset, the returned credit
    // and the cancelled write have to come from the clean-up of what it holds. There is no result
    // to join, which is why only the end of the task is awaited.
    send.abort();
    ASSERT_TRUE(eventually([&] { return send.is_finished(); }));

    ASSERT_TRUE(relay_->wait_until([](const Records& r) { return r.front().client_streams_ended == 1; }, 10'000ms));
    const StreamRecord stream = relay_->connection(0)->streams.at(0);
    EXPECT_FALSE(stream.fin);
    EXPECT_EQ(stream.reset_code, 0u);
    EXPECT_EQ(stream.received_bytes, 1'000u);
    // What did arrive is an unbroken beginning of the envelope. The missing FIN and the reset are
    // what tell the relay that it is not complete.
    EXPECT_EQ(stream.bytes, Bytes(envelope.begin(), envelope.begin() + 1'000));
    // The whole credit of 5,000 bytes is returned, not just the part for the 4,000 bytes that were
    // not sent.
    EXPECT_EQ(test::view(gate).outstanding, 0u);
    EXPECT_EQ(phase(SendPhase::QuicWrite), "0/0/1");
}

}  // namespace
}  // namespace korvane::relay::transport
