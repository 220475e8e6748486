// A server following its client to a new address, and what a connection
// does with a datagram before its packets are read: the address check,
// the receive figures and the loss-detection deadline of a blocked server.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quic/connection/connection_admission.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"
#include "support/recording_controller.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

// Takes IPv4 and IPv6 text alike; make_address throws if the text is malformed.
asio::ip::udp::endpoint at(const char* address, unsigned short port) {
    return {asio::ip::make_address(address), port};
}

// Runs the frames through encode_frame in the order given, so the connection under test decodes
// real wire bytes.
SharedBytes payload(std::initializer_list<Frame> frames) {
    OutputBuffer out;
    for (const Frame& f : frames) {
        encode_frame(out, f);
    }
    return SharedBytes::from_vector(std::move(out));
}

// A server connection whose congestion controllers write their calls to a log the test can read.
// The log is shared with the factory, so it also covers the controllers created when the path
// changes.
struct Server {
    std::shared_ptr<test::ControllerLog> log = std::make_shared<test::ControllerLog>();
    std::unique_ptr<QuicConnection> conn;

    // The remote and the controller factory have to be in the parameters before the connection is
    // built, because its first path is made from them.
    explicit Server(asio::ip::udp::endpoint remote = at("127.0.0.1", 4433), ServerConnectionSettings settings = {}) {
        auto config = test::test_transport_config();
        config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log);
        auto params = test::connection_params(config, ServerSideData{settings});
        params.remote = remote;
        conn = std::make_unique<QuicConnection>(std::move(params));
    }

    // A packet of `frames` numbered `number`, the newest of the Data space.
    std::expected<void, TransportError> receive(const asio::ip::udp::endpoint& from, std::uint64_t number,
                                                std::initializer_list<Frame> frames) {
        // A move is made just for the newest packet, and process_packet_frames does not record the
        // number itself here, so it is set first. The test for older packets bypasses this helper
        // to keep the two numbers apart.
        conn->space(PacketNumberSpace::Data).highest_received = number;
        return conn->process_packet_frames(kStart, from, number, false, payload(frames));
    }

    // Copying the old controller for a new path leaves one "reset" in the log, while a controller
    // made by the factory leaves none. This count tells the two apart.
    std::size_t resets() const { return static_cast<std::size_t>(std::ranges::count(log->calls, "reset")); }
};

// A move from port 4433 at one address to another endpoint. derived says whether the new path is
// expected to start from the old one's round trip and controller.
struct MoveRow {
    const char* name;
    const char* from;
    const char* to;
    unsigned short to_port;
    bool derived;
};

class Migration : public ::testing::TestWithParam<MoveRow> {};

TEST_P(Migration, KeepsTheRoundTripEstimateOnlyForANatRebinding) {
    const MoveRow& row = GetParam();
    Server server(at(row.from, 4433));
    QuicConnection& conn = *server.conn;
    // A measured value that differs from the initial estimate, so a kept estimate and a fresh one
    // can be told apart after the move.
    conn.path().rtt.update(Duration::from_millis(0), Duration::from_millis(50));
    // Set so that the check after the move shows the new path starting unvalidated instead of
    // taking over the flag.
    conn.path().validated = true;
    const std::uint16_t mtu = conn.path().mtu();
    // Read before the move, since afterwards pto() answers from the new path's estimate.
    const Duration old_pto = conn.pto(PacketNumberSpace::Data);

    // Has to exist before the packet is received to catch the event checked at the end.
    test::CaptureTrace trace;
    const auto target = at(row.to, row.to_port);
    ASSERT_TRUE(server.receive(target, 0, {Ping{}}));

    EXPECT_EQ(conn.path().remote, target);
    EXPECT_EQ(conn.controller_instances(), 1u);
    EXPECT_EQ(conn.path().id, 1u);
    EXPECT_TRUE(conn.path().challenge);
    EXPECT_TRUE(conn.path().challenge_pending);
    EXPECT_FALSE(conn.path().validated);
    // The MTU is carried over in every row, also where the round trip and the controller start
    // afresh.
    EXPECT_EQ(conn.path().mtu(), mtu);
    if (row.derived) {
        EXPECT_EQ(conn.path().rtt.smoothed(), Duration::from_millis(50));
        EXPECT_EQ(server.resets(), 1u) << "the old controller is copied and reset";
    } else {
        EXPECT_FALSE(conn.path().rtt.smoothed());
        EXPECT_EQ(server.resets(), 0u) << "a new controller comes from the factory";
    }
    ASSERT_TRUE(conn.previous_path());
    EXPECT_EQ(conn.previous_path()->remote, at(row.from, 4433));
    EXPECT_TRUE(conn.previous_path()->challenge);
    EXPECT_TRUE(conn.previous_path()->challenge_pending);
    // Three times the larger of the two probe timeouts. Where the estimate starts afresh, its
    // initial round trip is far above the measured 50 ms, so the new path sets the deadline; a
    // deadline from the old path alone could run out before an answer came back.
    EXPECT_EQ(conn.timers().get(ConnectionTimer::PathValidation),
              kStart + std::max(conn.pto(PacketNumberSpace::Data), old_pto) * 3);

    const auto it = std::ranges::find(trace.events, std::string("migration initiated"), &test::CapturedTrace::message);
    ASSERT_NE(it, trace.events.end());
    std::ostringstream remote;
    // Streams the endpoint instead of joining address and port by hand, because the IPv6 form puts
    // brackets round the address.
    remote << target;
    EXPECT_EQ(it->field("remote"), remote.str());
}

// Of the two rows that change just the port, the IPv4 one keeps the estimate and the IPv6 one does
// not: a new port at the same IPv4 address is taken for a NAT rebinding.
INSTANTIATE_TEST_SUITE_P(Rows, Migration,
                         ::testing::Values(MoveRow{"ipv4_new_port", "127.0.0.1", "127.0.0.1", 5555, true},
                                           MoveRow{"ipv4_new_address", "127.0.0.1", "127.0.0.2", 4433, false},
                                           MoveRow{"ipv6_new_port", "::1", "::1", 5555, false},
                                           MoveRow{"ipv6_new_address", "::1", "::2", 4433, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationIds, MovesToASpareRemoteIdAndTellsTheEndpointItsToken) {
    Server server;
    QuicConnection& conn = *server.conn;
    ResetToken spare;
    spare.bytes.fill(0x22);
    ResetToken first;
    first.bytes.fill(0x11);
    // The two offered ids have sequences 1 and 2; sequence 0 is the id the connection began with.
    // Different fill bytes make it visible which id and token end up in use.
    ASSERT_TRUE(server.receive(conn.path().remote, 0, {NewConnectionId{1, 0, test::cid(0x11), first}}));
    ASSERT_TRUE(server.receive(conn.path().remote, 1, {NewConnectionId{2, 0, test::cid(0x22), spare}}));
    // Empties the queue of events raised by the two frames, so the one polled after the move must
    // come from the move.
    while (conn.poll_endpoint_event()) {
    }

    const auto target = at("127.0.0.1", 5555);
    ASSERT_TRUE(server.receive(target, 2, {Ping{}}));
    EXPECT_EQ(conn.remote_ids().active_remote_id(), test::cid(0x22));
    // With sequence 2 active, both older ids are queued for retirement, so the peer can drop them.
    EXPECT_EQ(conn.space(PacketNumberSpace::Data).pending.retire_cids, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(conn.peer_reset_token(), spare);
    const auto event = conn.poll_endpoint_event();
    ASSERT_TRUE(event);
    const auto& changed = std::get<StatelessResetTokenChanged>(*event);
    EXPECT_EQ(changed.remote, target);
    EXPECT_EQ(changed.token, spare);
    EXPECT_FALSE(conn.space(conn.highest_space()).ping_pending);
}

TEST(MigrationIds, WithoutASpareIdTheIdInUseStays) {
    Server server;
    QuicConnection& conn = *server.conn;
    const ConnectionId before = conn.remote_ids().active_remote_id();
    ASSERT_TRUE(server.receive(at("127.0.0.1", 5555), 0, {Ping{}}));
    EXPECT_EQ(conn.remote_ids().active_remote_id(), before);
    // No new id means no new reset token, so there is nothing to tell the endpoint.
    EXPECT_FALSE(conn.poll_endpoint_event());
}

TEST(MigrationPaths, ASecondMoveBeforeValidationKeepsThePathFromBeforeTheFirst) {
    Server server;
    QuicConnection& conn = *server.conn;
    const auto origin = conn.path().remote;
    conn.path().validated = true;
    ASSERT_TRUE(server.receive(at("127.0.0.1", 5555), 0, {Ping{}}));
    // Copied now, because the second move could replace the value it is compared with.
    const auto origin_challenge = conn.previous_path()->challenge;
    ASSERT_TRUE(server.receive(at("127.0.0.1", 6666), 1, {Ping{}}));

    EXPECT_EQ(conn.path().remote, at("127.0.0.1", 6666));
    ASSERT_TRUE(conn.previous_path());
    // The path at port 5555 was not validated, so it must not become the one to fall back to. With
    // the origin kept and its challenge unchanged, an answer already on its way from there can
    // still match.
    EXPECT_EQ(conn.previous_path()->remote, origin);
    EXPECT_EQ(conn.previous_path()->challenge, origin_challenge);
    // Each of the two moves gave its path a controller of its own.
    EXPECT_EQ(conn.controller_instances(), 2u);
}

TEST(MigrationPaths, AValidatedNewPathKeepsThePreviousOneUnprobed) {
    Server server;
    QuicConnection& conn = *server.conn;
    ASSERT_TRUE(server.receive(at("127.0.0.1", 5555), 0, {Ping{}}));
    // The peer proves the new address by echoing this value, so it has to be read after the move
    // that creates it.
    const std::uint64_t challenge = *conn.path().challenge;
    ASSERT_TRUE(server.receive(at("127.0.0.1", 5555), 1, {PathResponse{challenge}}));
    EXPECT_TRUE(conn.path().validated);
    EXPECT_FALSE(conn.timers().get(ConnectionTimer::PathValidation));
    ASSERT_TRUE(conn.previous_path());
    // The previous path stays stored, but its challenge is withdrawn together with the mark to
    // send it.
    EXPECT_FALSE(conn.previous_path()->challenge);
    EXPECT_FALSE(conn.previous_path()->challenge_pending);
}

TEST(MigrationPaths, AFailedValidationReturnsToThePreviousPath) {
    Server server;
    QuicConnection& conn = *server.conn;
    const auto origin = conn.path().remote;
    ASSERT_TRUE(server.receive(at("127.0.0.1", 5555), 0, {Ping{}}));
    const auto deadline = conn.timers().get(ConnectionTimer::PathValidation);
    ASSERT_TRUE(deadline);
    // Passing the deadline itself as the current time is enough for the timer to count as expired.
    conn.handle_connection_timeout(*deadline);
    EXPECT_EQ(conn.path().remote, origin);
    EXPECT_FALSE(conn.previous_path());
    // The restored path must not go on waiting for an answer to the challenge it was given during
    // the move.
    EXPECT_FALSE(conn.path().challenge);
}

TEST(MigrationPaths, TheRestoredPathPacesAndAdmitsFromItsRebuiltEstimate) {
    Server server;
    QuicConnection& conn = *server.conn;
    ASSERT_TRUE(pacing_admission_state(conn, conn.stream_hooks()));
    // 10 ms on the first path: a window of 120,000 bytes allows 24,000
    // bytes of admission quantum, at the initial 333 ms the floor of 10
    // datagrams, 12,000 bytes.
    conn.path().rtt.update(Duration{}, Duration::from_millis(10));
    conn.refresh_pacing_model(kStart);
    refresh_admission_quantum(conn, conn.stream_hooks());
    // Asking for UINT64_MAX makes credit() answer with all it has, so this check and the last one
    // read the quantum itself.
    ASSERT_EQ(conn.stream_hooks().admission().credit(UINT64_MAX), 24'000u);

    ASSERT_TRUE(server.receive(at("127.0.0.2", 4433), 0, {Ping{}}));
    const auto deadline = conn.timers().get(ConnectionTimer::PathValidation);
    ASSERT_TRUE(deadline);
    conn.handle_connection_timeout(*deadline);

    ASSERT_FALSE(conn.previous_path());
    // The 10 ms measured earlier do not come back with the path: its estimate starts again from
    // the initial round trip.
    EXPECT_EQ(conn.path().rtt.estimate(), Duration::from_millis(333));
    const auto* target = std::get_if<congestion::WindowOverRtt>(&conn.path().pacer.rate());
    // get_if yields null when the pacer holds another kind of rate, so this has to stop the test
    // before the dereference.
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->rtt, Duration::from_millis(333));
    // Nothing here refreshes the quantum by hand after the timeout. If the return to the old path
    // left it alone, it would still read 24,000.
    EXPECT_EQ(conn.stream_hooks().admission().credit(UINT64_MAX), 12'000u);
}

TEST(MigrationPaths, ProbingOrOlderPacketsFromElsewhereDoNotMove) {
    Server server;
    QuicConnection& conn = *server.conn;
    const auto origin = conn.path().remote;
    ResetToken t;
    t.bytes.fill(0x11);
    // These three frame types are probing frames, so even as the newest packet they do not move
    // the connection. The response with 9 answers no challenge and is accepted without effect.
    ASSERT_TRUE(server.receive(at("127.0.0.1", 5555), 0,
                               {PathChallenge{5}, PathResponse{9}, NewConnectionId{1, 0, test::cid(0x11), t}}));
    EXPECT_EQ(conn.path().remote, origin);
    EXPECT_FALSE(conn.previous_path());
    // Staying put does not cancel the answer: the challenge came from elsewhere, so its response
    // is owed to an address other than the current path's.
    EXPECT_TRUE(conn.path_responses().owes_off_path(origin));

    // PING is not a probing frame and would move the connection, but packet 6 is older than 7.
    // Without this rule a delayed packet from a former address could pull the path back.
    conn.space(PacketNumberSpace::Data).highest_received = 7;
    ASSERT_TRUE(conn.process_packet_frames(kStart, at("127.0.0.1", 5555), 6, false, payload({Ping{}})));
    EXPECT_EQ(conn.path().remote, origin);
    EXPECT_EQ(conn.controller_instances(), 0u);
}

// --- a datagram before its packets ---------------------------------------

// A short-header packet for the connection's local id; no keys open it.
std::vector<std::uint8_t> short_packet() {
    // The top bit clear marks a short header, and the next bit is the fixed bit that QUIC v1
    // requires.
    std::vector<std::uint8_t> out{0x41};
    const ConnectionId local = test::cid(0x1c);
    out.insert(out.end(), local.bytes().begin(), local.bytes().end());
    // Fills up to 60 bytes in total, the size the receive counters are checked against.
    out.resize(60, 0x5a);
    return out;
}

void deliver(QuicConnection& conn, const asio::ip::udp::endpoint& from) {
    // The 8 is the length of the local connection id: a short header does not carry it, so it has
    // to be supplied.
    auto decoded = decode_packet_header(PacketBytes(short_packet()), 8, kSupportedVersions, true);
    // A fatal failure here returns from deliver alone; the calling test runs on.
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    conn.handle_connection_event(
        IncomingDatagram{kStart, from, std::nullopt, std::move(decoded->first), std::move(decoded->second)});
}

TEST(DatagramIntake, APeerThatMayNotMoveIsNotHeardFromElsewhere) {
    auto client = test::client_connection();
    Server fixed(at("127.0.0.1", 4433), ServerConnectionSettings{false, 2});
    for (QuicConnection* conn : {client.get(), fixed.conn.get()}) {
        test::CaptureTrace trace;
        deliver(*conn, at("10.0.0.9", 999));
        // The drop must happen before any accounting. Bytes from an unknown address would
        // otherwise raise total_received, which sets how much a server may send to an unvalidated
        // peer.
        EXPECT_EQ(trace.messages(), std::vector<std::string>{"discarding packet from unrecognized peer 10.0.0.9:999"});
        EXPECT_EQ(conn->connection_stats_snapshot().udp_rx.datagrams, 0u);
        EXPECT_EQ(conn->connection_stats_snapshot().udp_rx.bytes, 0u);
        EXPECT_EQ(conn->path().total_received, 0u);
    }

    // The same bytes from the known remote are counted, although no key opens the packet.
    deliver(*client, client->path().remote);
    EXPECT_EQ(client->connection_stats_snapshot().udp_rx.datagrams, 1u);
    EXPECT_EQ(client->connection_stats_snapshot().udp_rx.bytes, 60u);
    EXPECT_EQ(client->path().total_received, 60u);
}

TEST(DatagramIntake, ADatagramThatLiftsTheAmplificationBlockArmsLossDetection) {
    Server server;
    QuicConnection& conn = *server.conn;
    conn.path().total_received = 100;
    // A server may send an unvalidated address three times what it received: 3 * 100 is 300, so
    // the allowance is used up.
    conn.path().total_sent = 300;
    // An ack-eliciting packet in flight gives loss detection something to time. Without it, the
    // unset timer below would not show that the block is the cause.
    conn.record_sent_packet(0, test::sent_packet(kStart, true, 1200), PacketNumberSpace::Initial);
    conn.space(PacketNumberSpace::Initial).time_of_last_ack_eliciting = kStart;
    conn.set_loss_detection_timer(kStart);
    ASSERT_FALSE(conn.timers().get(ConnectionTimer::LossDetection));

    deliver(conn, conn.path().remote);
    EXPECT_EQ(conn.path().total_received, 160u);
    // 160 bytes received allow 480 against 300 sent, so the block is gone. The timer must be set
    // by the datagram's arrival, as its packet cannot be opened.
    EXPECT_TRUE(conn.timers().get(ConnectionTimer::LossDetection));
}

}  // namespace
}  // namespace korvane::quic
