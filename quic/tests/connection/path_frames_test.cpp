// The connection-id and path frames a peer sends: the limits that close the
// connection, the ids a client keeps and a server switches to, the answers
// owed to challenges and the responses that validate a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

ResetToken token(std::uint8_t fill) {
    ResetToken t;
    t.bytes.fill(fill);
    return t;
}

// One fill byte gives both the id and its reset token, so a test can tell from either which frame
// was taken.
NewConnectionId issued(std::uint64_t sequence, std::uint64_t retire_prior_to, std::uint8_t fill) {
    return NewConnectionId{sequence, retire_prior_to, test::cid(fill), token(fill)};
}

// Encodes the frames to wire form, so what is received this way goes through the frame decoder
// too.
SharedBytes payload(std::initializer_list<Frame> frames) {
    OutputBuffer out;
    for (const Frame& f : frames) {
        encode_frame(out, f);
    }
    return SharedBytes::from_vector(std::move(out));
}

std::unique_ptr<QuicConnection> server_connection(
    std::shared_ptr<const TransportConfig> config = test::test_transport_config()) {
    return std::make_unique<QuicConnection>(test::connection_params(std::move(config), ServerSideData{}));
}

// Hands the frames over as the plaintext of packet `number` from the peer's current address, with
// no packet protection involved.
std::expected<void, TransportError> receive(QuicConnection& conn, std::initializer_list<Frame> frames,
                                            std::uint64_t number = 0) {
    return conn.process_packet_frames(kStart, conn.path().remote, number, false, payload(frames));
}

// A reference to the live list, so tests can fill or clear it as well as read it.
std::vector<std::uint64_t>& retire_list(QuicConnection& conn) {
    return conn.space(PacketNumberSpace::Data).pending.retire_cids;
}

// Takes the events out of the connection; a call whose result is dropped clears what earlier steps
// left behind.
std::vector<EndpointUpdate> endpoint_events(QuicConnection& conn) {
    std::vector<EndpointUpdate> out;
    while (auto e = conn.poll_endpoint_event()) {
        out.push_back(std::move(*e));
    }
    return out;
}

TransportError limit_error(std::string reason) {
    return TransportError{TransportErrorCode::CONNECTION_ID_LIMIT_ERROR, std::nullopt, std::move(reason)};
}

TransportError violation(std::string reason) {
    return TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, std::move(reason)};
}

// --- NEW_CONNECTION_ID --------------------------------------------------

struct IdLimitRow {
    const char* name;
    std::size_t already_queued;  // retirements waiting before the frame
    bool retire_first;           // the id in use is sequence 1, 0 retired
    NewConnectionId frame;
    std::optional<TransportError> expected;
    // For a refused frame this equals the length before it: the limit is checked before anything
    // is queued.
    std::size_t queued_after;
};

class NewConnectionIdLimits : public ::testing::TestWithParam<IdLimitRow> {};

TEST_P(NewConnectionIdLimits, ApplyToTheRetireListAndTheIdWindow) {
    const IdLimitRow& row = GetParam();
    auto conn = test::client_connection();
    if (row.retire_first) {
        ASSERT_TRUE(receive(*conn, {issued(1, 1, 0x11)}));
        // Retire-prior-to 1 moved the client to sequence 1 and queued 0. The list is cleared so
        // that the row's own count starts from nothing.
        ASSERT_EQ(retire_list(*conn), std::vector<std::uint64_t>{0});
        retire_list(*conn).clear();
    }
    // The value 99 is a filler; the limit looks at how many entries wait, not at which.
    retire_list(*conn).assign(row.already_queued, 99);
    // The handler itself: the frame decoder already refuses a
    // retire-prior-to above the sequence number on the wire.
    const auto result = conn->take_new_connection_id(row.frame);
    if (row.expected) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *row.expected);
    } else {
        EXPECT_TRUE(result) << result.error().to_string();
    }
    EXPECT_EQ(retire_list(*conn).size(), row.queued_after);
}

// With sequence 0 in use, 4 is the last that fits the window and 5 is outside it. The list may
// hold 50: 48 waiting plus sequences 0 and 1 makes exactly 50, while retire-prior-to 3 would make
// 51 and is refused whole. Announcing a sequence already retired queues one more entry, so it
// succeeds with an empty list and fails with 50 waiting.
INSTANTIATE_TEST_SUITE_P(
    Rows, NewConnectionIdLimits,
    ::testing::Values(IdLimitRow{"retire_prior_to_above_sequence", 0, false, issued(2, 3, 0x22),
                                 violation("NEW_CONNECTION_ID retiring unissued CIDs"), 0},
                      IdLimitRow{"beyond_the_window", 0, false, issued(5, 0, 0x55), limit_error(""), 0},
                      IdLimitRow{"last_in_the_window", 0, false, issued(4, 0, 0x44), std::nullopt, 0},
                      IdLimitRow{"retiring_to_exactly_fifty", 48, false, issued(2, 2, 0x22), std::nullopt, 50},
                      IdLimitRow{"retiring_to_fifty_one", 48, false, issued(3, 3, 0x33),
                                 limit_error("queued too many retired CIDs"), 48},
                      IdLimitRow{"already_retired_queued_again", 0, true, issued(0, 0, 0x10), std::nullopt, 1},
                      IdLimitRow{"already_retired_with_fifty_queued", 50, true, issued(0, 0, 0x10),
                                 limit_error("queued too many retired CIDs"), 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NewConnectionId, RefusedWhenThePeerUsesNoIds) {
    auto params = test::connection_params(test::test_transport_config());
    // An empty id means the peer chose to be addressed without one, so it has none to replace.
    params.remote_cid = ConnectionId{};
    QuicConnection conn(std::move(params));
    const auto result = receive(conn, {issued(1, 0, 0x11)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), violation("NEW_CONNECTION_ID when CIDs aren't in use"));
}

TEST(NewConnectionId, AnAlreadyRetiredSequenceIsTracedAndRetiredAgain) {
    auto conn = test::client_connection();
    ASSERT_TRUE(receive(*conn, {issued(1, 1, 0x11)}));
    test::CaptureTrace trace;
    ASSERT_TRUE(receive(*conn, {issued(0, 0, 0x10)}, 1));
    // The list is not freed of duplicates: 0 was queued when it was retired and is queued again
    // when it is announced late.
    EXPECT_EQ(retire_list(*conn), (std::vector<std::uint64_t>{0, 0}));
    EXPECT_EQ(std::ranges::count(trace.messages(), "discarding already-retired"), 1);
    EXPECT_EQ(conn->remote_ids().active_remote_id(), test::cid(0x11));
}

TEST(NewConnectionId, RetirePriorToMovesToTheNewIdAndItsResetToken) {
    auto conn = test::client_connection();
    test::CaptureTrace trace;
    ASSERT_TRUE(receive(*conn, {issued(2, 2, 0x22)}));
    EXPECT_EQ(conn->remote_ids().active_remote_id(), test::cid(0x22));
    EXPECT_EQ(conn->peer_reset_token(), token(0x22));
    // Sequence 1 is retired although it never arrived: all numbers below retire-prior-to are given
    // up, received or not.
    EXPECT_EQ(retire_list(*conn), (std::vector<std::uint64_t>{0, 1}));
    // The endpoint is told of the new token together with the peer's address.
    const auto events = endpoint_events(*conn);
    ASSERT_EQ(events.size(), 1u);
    const auto& changed = std::get<StatelessResetTokenChanged>(events[0]);
    EXPECT_EQ(changed.remote, conn->path().remote);
    EXPECT_EQ(changed.token, token(0x22));

    const auto event_at = std::ranges::find(trace.events, std::string(), &test::CapturedTrace::message);
    ASSERT_NE(event_at, trace.events.end());
    const auto& event = *event_at;
    EXPECT_EQ(event.field("sequence"), "2");
    EXPECT_EQ(event.field("retire_prior_to"), "2");
    EXPECT_EQ(event.field("id"), test::cid(0x22).to_string());
}

// Announcing the id in use again may not change it or its reset token
// behind the endpoint's back; an exact repeat is harmless.
TEST(NewConnectionId, TheIdInUseIsRepeatedOnlyAsItIs) {
    auto conn = test::client_connection();
    ASSERT_TRUE(receive(*conn, {issued(1, 1, 0x11)}));
    // The first frame's switch left an event and a queued retirement. Both are cleared so that the
    // checks for emptiness at the end speak only of the repeats.
    endpoint_events(*conn);
    retire_list(*conn).clear();

    EXPECT_TRUE(receive(*conn, {issued(1, 1, 0x11)}, 1));
    // A lower retire-prior-to does not make it a different announcement; the id and the token are
    // what must match.
    EXPECT_TRUE(receive(*conn, {issued(1, 0, 0x11)}, 2));

    NewConnectionId other_id = issued(1, 0, 0x11);
    other_id.id = test::cid(0x99);
    NewConnectionId other_token = issued(1, 0, 0x11);
    other_token.reset_token = token(0x99);
    // Each frame differs from the id in use in one part only, so the id and the token are shown to
    // be checked separately.
    for (const auto& frame : {other_id, other_token}) {
        const auto result = receive(*conn, {frame}, 3);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), violation("NEW_CONNECTION_ID changed the CID in use"));
    }
    EXPECT_EQ(conn->remote_ids().active_remote_id(), test::cid(0x11));
    EXPECT_EQ(conn->remote_ids().active_reset_token(), token(0x11));
    EXPECT_EQ(conn->peer_reset_token(), token(0x11));
    EXPECT_TRUE(endpoint_events(*conn).empty());
    EXPECT_TRUE(retire_list(*conn).empty());
}

TEST(NewConnectionId, ASpareSlotIsOverwrittenByARepeatedSequence) {
    auto conn = test::client_connection();
    ASSERT_TRUE(receive(*conn, {issued(1, 0, 0x11)}));
    // The same sequence with another id and token. Sequence 1 is only a spare here, so the newer
    // frame replaces it, where a change to the id in use would be a violation.
    NewConnectionId replacement = issued(1, 0, 0x12);
    ASSERT_TRUE(receive(*conn, {replacement}, 1));
    // Moves to the spare, which brings out which of the two announcements was kept.
    conn->rotate_remote_connection_id();
    EXPECT_EQ(conn->remote_ids().active_remote_id(), test::cid(0x12));
    EXPECT_EQ(conn->peer_reset_token(), token(0x12));
}

TEST(NewConnectionId, AServerLeavesTheHandshakeIdAtOnceAClientDoesNot) {
    auto client = test::client_connection();
    ASSERT_TRUE(receive(*client, {issued(1, 0, 0x11)}));
    // The client keeps sequence 0 and stores the new id as a spare, so nothing is retired and the
    // endpoint hears nothing.
    EXPECT_EQ(client->remote_ids().active_sequence(), 0u);
    EXPECT_TRUE(retire_list(*client).empty());
    EXPECT_TRUE(endpoint_events(*client).empty());

    auto server = server_connection();
    ASSERT_TRUE(receive(*server, {issued(1, 0, 0x11)}));
    // The server moves from 0 to 1 although the frame's retire-prior-to is 0, and so queues 0 for
    // retirement itself.
    EXPECT_EQ(server->remote_ids().active_sequence(), 1u);
    EXPECT_EQ(server->remote_ids().active_remote_id(), test::cid(0x11));
    EXPECT_EQ(retire_list(*server), std::vector<std::uint64_t>{0});
    EXPECT_EQ(server->peer_reset_token(), token(0x11));
    const auto events = endpoint_events(*server);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<StatelessResetTokenChanged>(events[0]).token, token(0x11));
    // Unlike a socket change, the switch asks for no PING.
    EXPECT_FALSE(server->space(server->highest_space()).ping_pending);

    // Later ids are kept as spares.
    ASSERT_TRUE(receive(*server, {issued(2, 0, 0x22)}, 1));
    // The early move happens only while the handshake id is in use; from sequence 1 on the server
    // stays put.
    EXPECT_EQ(server->remote_ids().active_sequence(), 1u);
}

// --- RETIRE_CONNECTION_ID -----------------------------------------------

TEST(RetireConnectionId, AsksTheEndpointForAReplacementOrFailsForUnissuedIds) {
    auto conn = test::client_connection();
    ASSERT_TRUE(receive(*conn, {RetireConnectionId{0}}));
    const auto events = endpoint_events(*conn);
    ASSERT_EQ(events.size(), 1u);
    const auto& retired = std::get<LocalIdRetired>(events[0]);
    EXPECT_EQ(retired.sequence, 0u);
    // The event carries the time the packet was received.
    EXPECT_EQ(retired.now, kStart);
    EXPECT_TRUE(retired.replacement_wanted);

    // The client has only handed out sequence 0, so 1 was never the peer's to retire.
    const auto result = receive(*conn, {RetireConnectionId{1}}, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), violation("RETIRE_CONNECTION_ID for unissued sequence number"));
}

// --- PATH_CHALLENGE and PATH_RESPONSE -------------------------------------

const asio::ip::udp::endpoint kElsewhere(asio::ip::make_address("127.0.0.1"), 5555);

TEST(PathChallenge, OnTheActivePathAsksForANonProbingPacketSoon) {
    auto plain = test::client_connection();
    ASSERT_TRUE(receive(*plain, {PathChallenge{7}}));
    EXPECT_TRUE(plain->space(plain->highest_space()).ping_pending);
    EXPECT_FALSE(plain->space(plain->highest_space()).immediate_ack_pending);

    auto frequency = test::client_connection();
    // A peer that gives a minimum ack delay supports the ack-frequency extension, so the client
    // can ask for an immediate acknowledgement in place of a PING.
    frequency->set_peer_min_ack_delay(Duration::from_micros(1000));
    ASSERT_TRUE(receive(*frequency, {PathChallenge{7}}));
    EXPECT_TRUE(frequency->space(frequency->highest_space()).immediate_ack_pending);
    EXPECT_FALSE(frequency->space(frequency->highest_space()).ping_pending);

    auto elsewhere = test::client_connection();
    // A challenge from another address owes a response to that address but asks for neither a PING
    // nor an immediate acknowledgement, and does not move the connection's path.
    ASSERT_TRUE(elsewhere->process_packet_frames(kStart, kElsewhere, 0, false, payload({PathChallenge{7}})));
    EXPECT_FALSE(elsewhere->space(elsewhere->highest_space()).ping_pending);
    EXPECT_FALSE(elsewhere->space(elsewhere->highest_space()).immediate_ack_pending);
    EXPECT_TRUE(elsewhere->path_responses().owes_off_path(elsewhere->path().remote));
    EXPECT_EQ(elsewhere->path().remote, test::connection_params(test::test_transport_config()).remote);
}

TEST(PathResponse, ValidatesOnlyWithTheTokenFromTheChallengedAddress) {
    auto conn = test::client_connection();
    // Sets up a validation in progress by hand: an outstanding token, a path not yet validated and
    // a running timer.
    conn->path().challenge = 0xabcdef;
    conn->path().validated = false;
    conn->timers().set(ConnectionTimer::PathValidation, kStart + Duration::from_secs(1));
    {
        test::CaptureTrace trace;
        // The right token from the wrong address: it is traced and ignored, and the challenge
        // stays outstanding.
        ASSERT_TRUE(conn->process_packet_frames(kStart, kElsewhere, 0, false, payload({PathResponse{0xabcdef}})));
        const auto it = std::ranges::find(trace.events, std::string("ignoring invalid PATH_RESPONSE"),
                                          &test::CapturedTrace::message);
        ASSERT_NE(it, trace.events.end());
        EXPECT_EQ(it->level, TraceLevel::Debug);
        EXPECT_EQ(it->field("token"), hex_token(0xabcdef));
        EXPECT_EQ(conn->path().challenge, 0xabcdefu);
        // The right address with a token that differs in its lowest bit is ignored as well.
        ASSERT_TRUE(receive(*conn, {PathResponse{0xabcdee}}, 1));
        EXPECT_EQ(conn->path().challenge, 0xabcdefu);
    }
    test::CaptureTrace trace;
    // Address and token both match, so the challenge is cleared, the path becomes validated and
    // the timer is stopped; left running, it could still expire for a validation that has
    // succeeded.
    ASSERT_TRUE(receive(*conn, {PathResponse{0xabcdef}}, 2));
    EXPECT_EQ(std::ranges::count(trace.messages(), "new path validated"), 1);
    EXPECT_FALSE(conn->path().challenge);
    EXPECT_TRUE(conn->path().validated);
    EXPECT_FALSE(conn->timers().get(ConnectionTimer::PathValidation));
}

}  // namespace
}  // namespace korvane::quic
