// A whole handshake and stream echo against an independent QUIC server
// (libngtcp2 with GnuTLS), both driven in memory on one manual clock.
#include <gtest/gtest.h>

#include "quic/packet/packet_header.hpp"
#include "support/connection_fixture.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, HandshakeCompletesIsConfirmedAndDropsHandshakeKeys) {
    test::InteropPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    bool complete_event = false;
    for (int round = 0; round < 20 && !pair.handshake_done(); ++round) {
        pair.step();
        // Events are drained in every round and the flag is latched, so HandshakeComplete counts
        // whichever round raises it.
        while (auto event = pair.client->poll_application_event()) {
            complete_event = complete_event || std::holds_alternative<HandshakeComplete>(*event);
        }
    }
    auto& conn = *pair.client;
    EXPECT_TRUE(pair.server->handshake_completed());
    EXPECT_TRUE(conn.is_established());
    EXPECT_TRUE(complete_event);
    EXPECT_TRUE(conn.handshake_confirmed());
    EXPECT_FALSE(conn.space(PacketNumberSpace::Initial).keys.has_value());
    // QUIC lets an endpoint discard its Handshake keys once the handshake is confirmed, so this
    // check belongs after handshake_confirmed.
    EXPECT_FALSE(conn.space(PacketNumberSpace::Handshake).keys.has_value());
    ASSERT_TRUE(conn.peer_params());
    // The server repeats its source id inside the authenticated transport parameters. It must
    // equal the id seen in its packet headers, or someone on the path could have swapped ids
    // during the handshake.
    EXPECT_EQ(conn.peer_params()->initial_src_cid, ConnectionId(pair.server->scid()));
    EXPECT_EQ(conn.remote_ids().active_remote_id(), ConnectionId(pair.server->scid()));
    EXPECT_FALSE(conn.error()) << conn.error()->to_string();
}

// Fills the buffer from a xorshift generator, so lost, repeated or shifted pieces show up in a
// comparison. A zero state would stay zero for good; seed + 1 runs from 1 to 256 and the
// multiplier is odd, so the start value is nonzero for every seed. Different seeds keep the two
// streams' data apart.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Sends kSize bytes on a bidirectional and a unidirectional stream at once and collects both
// echoes. kSize must be above zero, because finish is reached only through a write that completes
// the data. A failed ASSERT leaves this function but not the calling test, whose later checks
// still run.
void echo_both_kinds(test::InteropPair& pair, std::size_t kSize) {
    ASSERT_TRUE(pair.server) << pair.error;
    for (int round = 0; round < 20 && !pair.handshake_done(); ++round) {
        pair.step();
    }
    ASSERT_TRUE(pair.handshake_done());
    auto& conn = *pair.client;
    const auto bidi_data = pattern(kSize, 1);
    const auto uni_data = pattern(kSize, 2);
    const auto bidi = conn.streams().open(Dir::Bi, true);
    const auto uni = conn.streams().open(Dir::Uni, true);
    ASSERT_TRUE(bidi && uni);

    std::size_t bidi_written = 0;
    std::size_t uni_written = 0;
    std::vector<std::uint8_t> bidi_echo;
    std::vector<std::uint8_t> uni_echo;
    std::optional<StreamId> uni_reply;
    bool bidi_done = false;
    bool uni_done = false;
    for (int round = 0; round < 200000 && !(bidi_done && uni_done); ++round) {
        auto write_some = [&](StreamId id, const std::vector<std::uint8_t>& data, std::size_t& written) {
            if (written == data.size()) {
                // Returning early once the data is written keeps finish to a single call per
                // stream.
                return;
            }
            auto n = conn.streams().write(id, std::span(data).subspan(written), true);
            // A refused write is no failure here: flow control or a full buffer may hold it back,
            // and the next round tries again from the same offset after a step has moved packets.
            if (n) {
                written += *n;
                if (written == data.size()) {
                    ASSERT_TRUE(conn.streams().finish(id));
                }
            }
        };
        write_some(*bidi, bidi_data, bidi_written);
        write_some(*uni, uni_data, uni_written);
        pair.step();
        // The bidirectional echo returns on the same stream, but the server has to open a stream
        // of its own for the unidirectional one. It may appear many rounds later, so accept is
        // tried until it yields an id, which is then kept.
        if (!uni_reply) {
            uni_reply = conn.streams().accept(Dir::Uni);
        }
        // The short circuit stops reading a stream once its end was seen, while the other one may
        // still be running.
        bidi_done = bidi_done || test::read_ready(conn, *bidi, bidi_echo);
        if (uni_reply) {
            uni_done = uni_done || test::read_ready(conn, *uni_reply, uni_echo);
        }
        ASSERT_FALSE(conn.is_closed()) << (conn.error() ? conn.error()->to_string() : "") << " round " << round
                                       << " written " << bidi_written << "/" << uni_written << " echoed "
                                       << bidi_echo.size() << "/" << uni_echo.size() << " reply "
                                       << uni_reply.has_value();
    }
    EXPECT_TRUE(bidi_done);
    EXPECT_TRUE(uni_done);
    // A mismatch prints the echoed size: a short count points to missing data, a full one to wrong
    // bytes.
    EXPECT_TRUE(bidi_echo == bidi_data) << bidi_echo.size();
    EXPECT_TRUE(uni_echo == uni_data) << uni_echo.size();
}

constexpr std::size_t kEchoSize = 10 * 1024 * 1024;

TEST(Ngtcp2Interop, StreamsEchoByteExact) {
    test::InteropPair pair;
    echo_both_kinds(pair, kEchoSize);
}

// The server fills each packet of its echo from the pieces it received
// one after another, so the echo comes back in about as many datagrams as
// carried it out, not one full and one nearly empty datagram per piece.
TEST(Ngtcp2Interop, AnEchoComesBackInAboutAsManyDatagramsAsWentOut) {
    test::InteropPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    // The counters run from the start of the connection, so the handshake's datagrams are
    // subtracted.
    const auto sent_before = pair.client->counters().udp_tx.datagrams;
    const auto received_before = pair.client->counters().udp_rx.datagrams;
    const auto data = pattern(2 * 1024 * 1024, 3);
    EXPECT_TRUE(pair.echo_on_new_stream(data, 20000) == data);
    const auto sent = pair.client->counters().udp_tx.datagrams - sent_before;
    const auto received = pair.client->counters().udp_rx.datagrams - received_before;
    // Guards the comparison below against a meaningless pass: 2,097,152 / 1500 is 1398, so more
    // datagrams than that must have gone out.
    EXPECT_GT(sent, data.size() / 1500);
    // Allows a tenth more than was sent, for example fewer than 1650 received for 1500 sent. One
    // nearly empty datagram beside each full one would come to about twice the number and fail.
    EXPECT_LT(received, sent + sent / 10) << "sent " << sent;
}

TEST(Ngtcp2Interop, StreamsEchoByteExactUnderLossAndReordering) {
    test::InteropPair pair({}, test::LinkFaults{100, 100, 7});
    echo_both_kinds(pair, kEchoSize);
    // Shows that the link really dropped and reordered datagrams; otherwise the echo could have
    // passed over an undisturbed link.
    EXPECT_GT(pair.dropped, 0u);
    EXPECT_GT(pair.reordered, 0u);
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

// Returns a value, so it can't use ASSERT and a failure doesn't stop the caller. The loop tests
// pair.server itself so that no step runs without a server. Callers take their reference to the
// client from the returned pair, which must outlive it.
test::InteropPair established_pair() {
    test::InteropPair pair;
    EXPECT_TRUE(pair.server) << pair.error;
    for (int round = 0; round < 20 && pair.server && !pair.handshake_done(); ++round) {
        pair.step();
    }
    EXPECT_TRUE(pair.handshake_done());
    return pair;
}

TEST(Ngtcp2Interop, ServerCloseWithCodeAndReasonDrainsTheClient) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    const auto close = pair.server->close(test::nanos(pair.now), true, 0x2a, "going away");
    ASSERT_TRUE(close);
    test::deliver_datagram(conn, *close, pair.now);
    // A received close leads straight to Draining, where QUIC forbids sending anything more. The
    // Close timer checked below is what bounds that state.
    EXPECT_TRUE(std::holds_alternative<Draining>(conn.state()));
    ASSERT_TRUE(conn.error());
    ASSERT_EQ(conn.error()->kind(), QuicConnectionError::Kind::ApplicationClosed);
    const auto& received = *conn.error()->application_close();
    EXPECT_EQ(received.error_code.value(), 0x2au);
    EXPECT_EQ(std::string(received.reason.span().begin(), received.reason.span().end()), "going away");
    EXPECT_TRUE(conn.timers().get(ConnectionTimer::Close));
}

TEST(Ngtcp2Interop, ClientCloseReachesTheServerWithCodeAndReason) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    const std::string reason = "bye";
    conn.close_quic_connection(pair.now, VarInt::from_u32(7),
                               SharedBytes::from_vector(std::vector<std::uint8_t>(reason.begin(), reason.end())));
    // Closing only changes the client's state; the CONNECTION_CLOSE frame leaves when transmits
    // are polled. The datagrams are carried over by hand, so nothing from the server comes back in
    // between.
    for (const auto& datagram : test::drain_datagrams(conn, pair.now)) {
        pair.server->receive(datagram, test::nanos(pair.now));
    }
    const auto received = pair.server->received_close();
    EXPECT_TRUE(received.application);
    EXPECT_EQ(received.code, 7u);
    EXPECT_EQ(received.reason, "bye");
}

TEST(Ngtcp2Interop, StatelessResetDrainsTheClientAtOnce) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    ResetToken token{};
    token.bytes.fill(0x5a);
    conn.set_peer_reset_token(token);
    // Builds a reset by hand: 0x40 | 0x1b = 0x5b has the long-header bit clear and the fixed bit
    // set, so it looks like an ordinary short-header packet. With 24 filler bytes and the 16-byte
    // token it is 41 bytes long. The token must come last, since a reset is recognized by its
    // final 16 bytes.
    std::vector<std::uint8_t> datagram{0x40 | 0x1b};
    datagram.insert(datagram.end(), 24, 0x33);
    datagram.insert(datagram.end(), token.bytes.begin(), token.bytes.end());
    test::deliver_datagram(conn, datagram, pair.now);
    // A reset means the peer has lost its state, so the connection skips the Draining wait and is
    // finished at once.
    EXPECT_TRUE(conn.is_drained());
    ASSERT_TRUE(conn.error());
    EXPECT_EQ(conn.error()->kind(), QuicConnectionError::Kind::Reset);
    bool drained_event = false;
    // The drained notice comes through the endpoint's queue, separate from the application events.
    while (auto update = conn.poll_endpoint_event()) {
        drained_event = drained_event || is_connection_drained(*update);
    }
    EXPECT_TRUE(drained_event);
}

// A small echo after a key update proves both sides use the new keys.
void echo_after_key_update(test::InteropPair& pair) {
    const std::vector<std::uint8_t> data(5000, 0x42);
    EXPECT_EQ(pair.echo_on_new_stream(data), data);
    EXPECT_FALSE(pair.client->is_closed());
}

TEST(Ngtcp2Interop, ClientKeyUpdateIsFollowedByTheServer) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    ASSERT_TRUE(conn.one_rtt_keys());
    // The phase is a single bit that flips with each update. Comparing before and after proves one
    // update; a second would bring the old value back.
    const bool phase = conn.one_rtt_keys()->key_phase();
    conn.request_key_update();
    // The client switches as soon as it is asked. The server follows when it sees a packet in the
    // new phase, which the echo provides.
    EXPECT_NE(conn.one_rtt_keys()->key_phase(), phase);
    echo_after_key_update(pair);
}

TEST(Ngtcp2Interop, ServerKeyUpdateIsFollowedByTheClient) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    // The server may only update once its first update-free packets were
    // acknowledged: let the connection settle first.
    for (int round = 0; round < 50; ++round) {
        pair.step();
    }
    const bool phase = conn.one_rtt_keys()->key_phase();
    ASSERT_EQ(pair.server->initiate_key_update(test::nanos(pair.now)), 0);
    echo_after_key_update(pair);
    // Checked after the echo, because the client learns of the server's update only from a packet
    // protected with the new keys.
    EXPECT_NE(conn.one_rtt_keys()->key_phase(), phase);
}

TEST(Ngtcp2Interop, SilentPeerEndsInIdleTimeout) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    const auto idle = conn.idle_timeout();
    ASSERT_TRUE(idle);
    const Instant start = pair.now;
    // The server goes silent: only the client's timers run.
    while (!conn.is_closed() && pair.now - start < *idle * 2) {
        const auto next = conn.next_connection_timeout();
        ASSERT_TRUE(next);
        // Jumps straight to the next timer instead of stepping in small intervals. The max keeps
        // the clock from running backwards when a timer is already overdue.
        pair.now = std::max(pair.now, *next);
        // Packets the timers call for, such as probes, are polled afterwards and thrown away, so
        // the server hears nothing and no answer can restart the idle timer.
        conn.handle_connection_timeout(pair.now);
        (void)test::drain_datagrams(conn, pair.now);
    }
    ASSERT_TRUE(conn.error());
    EXPECT_EQ(conn.error()->kind(), QuicConnectionError::Kind::TimedOut);
    // Counted from the server's last packet, a step or so before `start`.
    EXPECT_GE(pair.now - start + Duration::from_millis(20), *idle);
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, RetryIsFollowedAndTheHandshakeCompletes) {
    auto conn = test::gnutls_client();
    Instant now = test::kStart;
    auto first = test::drain_datagrams(*conn, now);
    ASSERT_FALSE(first.empty());
    // One options object serves the whole exchange: it goes to retry_answer, supplies the Retry's
    // id below and goes to accept. The client checks the ids the server names in its transport
    // parameters, so the server must agree with the Retry.
    testbed::in_memory::Ngtcp2ServerOptions options;
    const auto retry = testbed::in_memory::retry_answer(first.front(), options);
    ASSERT_TRUE(retry);
    test::deliver_datagram(*conn, *retry, now);
    const ConnectionId retry_id(options.retry_scid);
    ASSERT_EQ(conn->retry_src_cid(), retry_id);

    auto again = test::drain_datagrams(*conn, now);
    ASSERT_FALSE(again.empty());
    auto decoded = decode_packet_header(PacketBytes(again.front()), 8, kSupportedVersions, true);
    ASSERT_TRUE(decoded);
    // After a Retry the client has to address its new Initial to the id the Retry came from and
    // repeat the token unchanged.
    EXPECT_EQ(decoded->first.dst_cid(), retry_id);
    const std::string token(decoded->first.initial_token().span().begin(), decoded->first.initial_token().span().end());
    EXPECT_EQ(token, "retry-token");

    std::string error;
    // The server is created from the second Initial, so nothing from the first flight is needed to
    // finish the handshake.
    auto server = testbed::in_memory::Ngtcp2Server::accept(again.front(), test::nanos(now), options, error);
    ASSERT_TRUE(server) << error;
    for (int round = 0; round < 20 && !(conn->handshake_confirmed() && server->handshake_completed()); ++round) {
        now += Duration::from_millis(1);
        while (auto datagram = server->send(test::nanos(now))) {
            test::deliver_datagram(*conn, *datagram, now);
        }
        for (const auto& datagram : test::drain_datagrams(*conn, now)) {
            server->receive(datagram, test::nanos(now));
        }
    }
    EXPECT_TRUE(conn->is_established());
    EXPECT_TRUE(conn->handshake_confirmed());
    EXPECT_FALSE(conn->error()) << conn->error()->to_string();
}

TEST(Ngtcp2Interop, VersionNegotiationWithoutOurVersionIsAMismatch) {
    auto conn = test::gnutls_client();
    auto first = test::drain_datagrams(*conn, test::kStart);
    ASSERT_FALSE(first.empty());
    // The list must not contain the version the client offered: QUIC has a client ignore a
    // negotiation packet that does, and the connection would then not end.
    const std::uint32_t versions[] = {0xff00001d, 0x6b3343cf};
    const auto answer = testbed::in_memory::version_negotiation_answer(first.front(), versions);
    ASSERT_TRUE(answer);
    test::deliver_datagram(*conn, *answer, test::kStart);
    EXPECT_TRUE(std::holds_alternative<Draining>(conn->state()));
    ASSERT_TRUE(conn->error());
    EXPECT_EQ(conn->error()->kind(), QuicConnectionError::Kind::VersionMismatch);
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, EchoThroughSmallFlowControlWindows) {
    testbed::in_memory::Ngtcp2ServerOptions options;
    // These limits hold back the client. Its two streams carry 2 MiB in total, 32 times the
    // connection window, and 1 MiB each, 64 times the stream window. The echo finishes only if
    // window updates keep arriving and wake the blocked writers.
    options.initial_max_data = 64 * 1024;
    options.initial_max_stream_data = 16 * 1024;
    test::InteropPair pair(options);
    echo_both_kinds(pair, 1024 * 1024);
}

TEST(Ngtcp2Interop, PeerCloseWhileClosingDrains) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    // This close is not carried to the server, so the server's close below is its own and not an
    // answer.
    conn.close_quic_connection(pair.now, VarInt::from_u32(1), SharedBytes{});
    ASSERT_TRUE(std::holds_alternative<Closing>(conn.state()));
    const auto close = pair.server->close(test::nanos(pair.now), false, 0x0a, "");
    ASSERT_TRUE(close);
    test::deliver_datagram(conn, *close, pair.now);
    EXPECT_TRUE(std::holds_alternative<Draining>(conn.state()));
    // The frame is counted, so a connection in Closing still opens and reads incoming packets
    // instead of discarding them unseen.
    EXPECT_EQ(conn.connection_stats_snapshot().frame_rx.connection_close, 1u);
}

// Sends `data` on a new stream and returns the server's answers without
// handing them to the client; the stream's id through `stream`.
std::vector<std::vector<std::uint8_t>> echo_answers(test::InteropPair& pair, const std::vector<std::uint8_t>& data,
                                                    std::optional<StreamId>& stream) {
    auto& conn = *pair.client;
    stream = conn.streams().open(Dir::Bi, true);
    EXPECT_TRUE(stream);
    // There is no retry, so the data must be small enough for one write to take it whole. The
    // stream is not finished, so its echo has no end either.
    EXPECT_EQ(conn.streams().write(*stream, data, true).value_or(0), data.size());
    for (const auto& datagram : test::drain_datagrams(conn, pair.now)) {
        pair.server->receive(datagram, test::nanos(pair.now));
    }
    std::vector<std::vector<std::uint8_t>> answers;
    // Collects everything the server has to say at the present time. The clock stands still and
    // the client sees none of it, which lets a test replay or damage the datagrams first.
    while (auto datagram = pair.server->send(test::nanos(pair.now))) {
        answers.push_back(std::move(*datagram));
    }
    return answers;
}

TEST(Ngtcp2Interop, ARepeatedDatagramIsTakenOnce) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    const std::vector<std::uint8_t> data(100, 0x17);
    std::optional<StreamId> stream;
    const auto answers = echo_answers(pair, data, stream);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(answers.empty());
    for (const auto& datagram : answers) {
        test::deliver_datagram(conn, datagram, pair.now);
    }
    const auto once = conn.connection_stats_snapshot().frame_rx;
    for (const auto& datagram : answers) {
        test::deliver_datagram(conn, datagram, pair.now);
    }
    // Compares the full set of frame counters, not just the stream count: a repeated packet number
    // must be dropped before its frames are counted.
    EXPECT_EQ(conn.connection_stats_snapshot().frame_rx, once);
    EXPECT_EQ(once.stream, 1u);
    std::vector<std::uint8_t> echo;
    // The result is ignored because echo_answers leaves the stream open: the bytes are there but
    // no end of stream.
    test::read_ready(conn, *stream, echo);
    EXPECT_EQ(echo, data);
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, NewTokenIsKeptForTheNextConnection) {
    // The cache is shared between the test and the client, so the test can look up what the
    // connection stored.
    auto tokens = std::make_shared<MemoryTokenCache>();
    test::InteropPair pair({}, {}, tokens);
    ASSERT_TRUE(pair.server) << pair.error;
    for (int round = 0; round < 20 && !pair.handshake_done(); ++round) {
        pair.step();
    }
    ASSERT_TRUE(pair.handshake_done());
    const std::vector<std::uint8_t> token{'c', 'o', 'm', 'e', '-', 'b', 'a', 'c', 'k'};
    ASSERT_EQ(pair.server->submit_new_token(token), 0);
    // Submitting only queues the token at the server; a few steps carry the NEW_TOKEN frame
    // across.
    for (int round = 0; round < 5; ++round) {
        pair.step();
    }
    const auto kept = tokens->take_token("relay", pair.client->path().remote);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::ranges::equal(kept->span(), token));
    EXPECT_EQ(pair.client->connection_stats_snapshot().frame_rx.new_token, 1u);
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, ACorruptedPacketIsDroppedAndTheConnectionGoesOn) {
    auto pair = established_pair();
    auto& conn = *pair.client;
    const std::vector<std::uint8_t> data(300, 0x21);
    std::optional<StreamId> stream;
    const auto answers = echo_answers(pair, data, stream);
    ASSERT_TRUE(stream);
    ASSERT_FALSE(answers.empty());
    // Iterates over copies, so the datagrams in answers stay intact for the second delivery.
    for (auto corrupted : answers) {
        corrupted.back() ^= 0x01;  // the authentication tag no longer matches
        test::deliver_datagram(conn, corrupted, pair.now);
    }
    EXPECT_EQ(conn.connection_stats_snapshot().frame_rx.stream, 0u);
    EXPECT_FALSE(conn.is_closed());
    // The genuine copies still open: the failed ones left no trace.
    for (const auto& datagram : answers) {
        // A packet number must be recorded only after the packet has been authenticated. Had the
        // damaged copies marked theirs as received, these would be dropped as duplicates and the
        // echo would stay empty.
        test::deliver_datagram(conn, datagram, pair.now);
    }
    std::vector<std::uint8_t> echo;
    test::read_ready(conn, *stream, echo);
    EXPECT_EQ(echo, data);
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

TEST(Ngtcp2Interop, HandshakePacketsFromAnotherAddressAreDropped) {
    auto conn = test::gnutls_client();
    auto first = test::drain_datagrams(*conn, test::kStart);
    ASSERT_FALSE(first.empty());
    std::string error;
    auto server = testbed::in_memory::Ngtcp2Server::accept(first.front(), test::nanos(test::kStart), {}, error);
    ASSERT_TRUE(server) << error;
    const auto answer = server->send(test::nanos(test::kStart));
    ASSERT_TRUE(answer);
    const asio::ip::udp::endpoint elsewhere(asio::ip::make_address("127.0.0.2"), 4433);
    test::deliver_datagram(*conn, *answer, test::kStart, elsewhere);
    // The client stays in the Initial space and has authenticated no packet: the datagram was
    // turned away for its source address, since a server may not change address during the
    // handshake.
    EXPECT_EQ(conn->highest_space(), PacketNumberSpace::Initial);
    EXPECT_EQ(conn->authenticated_packets(), 0u);
    // The same bytes from the expected address are accepted, which proves that the address alone
    // caused the drop and that the dropped copy did not spoil this one.
    test::deliver_datagram(*conn, *answer, test::kStart);
    EXPECT_NE(conn->highest_space(), PacketNumberSpace::Initial);
    EXPECT_EQ(conn->remote_handshake_cid(), ConnectionId(server->scid()));
}

}  // namespace
}  // namespace korvane::quic
