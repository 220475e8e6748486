/*
 * Checks how a connection begins and ends: what a new client or server has queued, keyed and
 * drawn, and what a local close, a kill or an idle-free drain leaves behind. A local close passes
 * through a closing state with a single timer and drains when that expires, whereas a kill drains
 * immediately and reports its error to the application. Time is passed in by hand, and the results
 * are read from the state, the timers and the two event queues, one for the endpoint and one for
 * the application. Polling consumes an event, so a second poll shows that it was delivered only
 * once.
 */
#include <gtest/gtest.h>

#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

Duration ms(std::uint64_t v) {
    return Duration::from_millis(v);
}

TEST(ConnectionClose, LocalCloseKeepsOnlyTheCloseTimerAndDrainsOnceAfterThreeProbeTimeouts) {
    test::CaptureTrace trace;
    auto conn = test::client_connection();
    // Three timers are armed beforehand so that the loop below has something to find cleared.
    conn->rearm_idle_timer(kStart, PacketNumberSpace::Initial);
    conn->set_loss_detection_timer(kStart);
    conn->timers().set(ConnectionTimer::KeepAlive, kStart + ms(10));

    conn->close_quic_connection(kStart, VarInt::from_u32(7), SharedBytes::copy_of("bye"));

    ASSERT_TRUE(std::holds_alternative<Closing>(conn->state()));
    EXPECT_EQ(conn->state_code(), 3);
    EXPECT_TRUE(conn->close_pending());
    // The probe timeout before any RTT sample is 333 + 4 × 166.5 = 999 ms, so the connection stays
    // in the closing state for 2997 ms.
    const Instant close_at = kStart + ms(999) * 3;
    EXPECT_EQ(conn->next_connection_timeout(), close_at);
    for (std::size_t i = 0; i < kConnectionTimerCount; ++i) {
        const auto timer = static_cast<ConnectionTimer>(i);
        EXPECT_EQ(conn->timers().get(timer).has_value(), timer == ConnectionTimer::Close) << timer_name(timer);
    }
    EXPECT_EQ(trace.messages().back(), "connection closed");

    // A second close changes nothing.
    conn->close_quic_connection(kStart + ms(5), VarInt::from_u32(9), SharedBytes{});
    const auto& reason = std::get<ApplicationClose>(std::get<Closing>(conn->state()).reason);
    EXPECT_EQ(reason.error_code.value(), 7u);
    EXPECT_EQ(conn->next_connection_timeout(), close_at);

    // The deadline is inclusive: one nanosecond earlier nothing happens, at the exact instant the
    // connection drains.
    conn->handle_connection_timeout(close_at - Duration::from_nanos(1));
    EXPECT_FALSE(conn->is_drained());
    conn->handle_connection_timeout(close_at);
    EXPECT_TRUE(conn->is_drained());
    EXPECT_EQ(conn->state_code(), 5);
    EXPECT_EQ(conn->next_connection_timeout(), std::nullopt);
    // A further call after draining must not queue a second drained event; the count below catches
    // it if it does.
    conn->handle_connection_timeout(close_at + ms(1000));

    int drained = 0;
    while (auto update = conn->poll_endpoint_event()) {
        drained += is_connection_drained(*update) ? 1 : 0;
    }
    EXPECT_EQ(drained, 1);
    // The application's close records no error here; the driver reports
    // LocallyClosed itself.
    EXPECT_FALSE(conn->poll_application_event());
}

TEST(ConnectionClose, KillReplacesTheRecordedErrorAndDrainsAtOnce) {
    auto conn = test::client_connection();
    // An error recorded earlier must give way to the one passed to the kill. The application then
    // receives a single termination event, with the later error.
    conn->record_error(QuicConnectionError::reset());
    conn->timers().set(ConnectionTimer::Idle, kStart + ms(5));
    conn->kill_connection(
        QuicConnectionError::transport(TransportError{TransportErrorCode::PROTOCOL_VIOLATION, std::nullopt, "bad"}));
    EXPECT_TRUE(conn->is_drained());
    // The Idle timer set above is gone as well, so a killed connection asks for no more wakeups.
    EXPECT_EQ(conn->next_connection_timeout(), std::nullopt);

    auto event = conn->poll_application_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<ConnectionTerminated>(*event).error.to_string(),
              "detected an error with protocol compliance that was not covered by more specific error "
              "codes: bad");
    EXPECT_FALSE(conn->poll_application_event());

    // A close after the end is dropped.
    conn->close_quic_connection(kStart, VarInt::from_u32(1), SharedBytes{});
    EXPECT_TRUE(conn->is_drained());
}

TEST(ConnectionClose, PeerCloseTextsEndTheConnection) {
    struct Case {
        QuicConnectionError error;
        std::string text;
    };
    // With an empty reason the text falls back to the bare code, as in "closed by peer: 7"; with a
    // reason the code follows in brackets. A transport error that names a frame type also prints
    // that frame, so type 0x06 appears as CRYPTO.
    const std::vector<Case> cases{
        {QuicConnectionError::application_closed(ApplicationClose{VarInt::from_u32(7), SharedBytes{}}),
         "closed by peer: 7"},
        {QuicConnectionError::application_closed(ApplicationClose{VarInt::from_u32(7), SharedBytes::copy_of("x")}),
         "closed by peer: x (code 7)"},
        {QuicConnectionError::connection_closed(
             ConnectionClose{TransportErrorCode::crypto(40), std::nullopt, SharedBytes{}}),
         "aborted by peer: the cryptographic handshake failed: error 40"},
        {QuicConnectionError::transport(
             TransportError{TransportErrorCode::FRAME_ENCODING_ERROR, FrameType{0x06}, "malformed"}),
         "received a frame that was badly formatted in CRYPTO: malformed"},
        {QuicConnectionError::version_mismatch(), "peer doesn't implement any supported version"},
        {QuicConnectionError::reset(), "reset by peer"},
        {QuicConnectionError::locally_closed(), "closed"},
        {QuicConnectionError::cids_exhausted(), "CIDs exhausted"},
    };
    for (const auto& c : cases) {
        // A kill ends the connection for good, so each error needs a new one.
        auto conn = test::client_connection();
        conn->kill_connection(c.error);
        auto event = conn->poll_application_event();
        ASSERT_TRUE(event);
        EXPECT_EQ(std::get<ConnectionTerminated>(*event).error.to_string(), c.text);
    }
}

TEST(ConnectionClose, RotatingWithoutSpareIdStillPingsAndTellsTheEndpointNothing) {
    auto conn = test::client_connection();
    // There is no spare remote id to switch to, so no old id is retired and the endpoint has
    // nothing to learn. The ping is requested all the same, in the Initial space, the one that has
    // keys at this point.
    conn->rotate_remote_connection_id();
    EXPECT_TRUE(conn->space(PacketNumberSpace::Initial).ping_pending);
    EXPECT_FALSE(conn->poll_endpoint_event());
    EXPECT_TRUE(conn->space(PacketNumberSpace::Data).pending.retire_cids.empty());
}

TEST(ConnectionConstruction, ClientStartsHandshakingWithItsHelloQueuedAndInitialKeys) {
    auto conn = test::client_connection();
    EXPECT_TRUE(conn->is_handshaking());
    EXPECT_EQ(conn->state_code(), 0);
    EXPECT_TRUE(conn->space(PacketNumberSpace::Initial).keys.has_value());
    EXPECT_FALSE(conn->space(PacketNumberSpace::Handshake).keys.has_value());
    const auto& crypto = conn->space(PacketNumberSpace::Initial).pending.crypto;
    ASSERT_EQ(crypto.size(), 1u);
    EXPECT_EQ(crypto.front().offset, 0u);
    EXPECT_EQ(crypto.front().data.size(), 280u);
    // The offset has moved past the 280 queued bytes, so the next handshake data in this space
    // continues the stream instead of overlapping the hello.
    EXPECT_EQ(conn->space(PacketNumberSpace::Initial).crypto_offset, 280u);
    // A client chose the server's address itself and counts it as validated from the start. A
    // server has to earn this, as the server test below shows.
    EXPECT_TRUE(conn->path().validated);
    EXPECT_EQ(conn->idle_timeout(), ms(30'000));
    // The bounds cover whatever the seed draws, so these checks hold for other seeds too.
    EXPECT_GE(conn->key_phase_size(), 10u);
    EXPECT_LE(conn->key_phase_size(), 999u);
    EXPECT_LT(conn->skipped_numbers().next_skip, 64u);
    // Queuing the hello arms nothing; a deadline appears only once something sets a timer.
    EXPECT_EQ(conn->next_connection_timeout(), std::nullopt);

    const auto stats = conn->connection_stats_snapshot();
    // Before the first sample the statistics report the initial estimate of 333 ms, not zero.
    EXPECT_EQ(stats.path.rtt, ms(333));
    EXPECT_EQ(stats.path.current_mtu, 1200);
    EXPECT_GT(stats.path.congestion_window, 0u);
}

TEST(ConnectionConstruction, DrawsAreRepeatableForOneSeed) {
    // Both connections get the same seed, so each value drawn during construction has to match. An
    // extra or reordered draw in only one of them would break this.
    auto a = test::client_connection(default_transport_configuration(), 3);
    auto b = test::client_connection(default_transport_configuration(), 3);
    EXPECT_EQ(a->key_phase_size(), b->key_phase_size());
    EXPECT_EQ(a->spin_enabled(), b->spin_enabled());
    EXPECT_EQ(a->skipped_numbers().next_skip, b->skipped_numbers().next_skip);
}

TEST(ConnectionConstruction, ServerWithValidatedAddressQueuesItsTokens) {
    ServerSideData server;
    server.address_validated = true;
    // Two tokens are asked for, but they are queued only because the address is already validated.
    // The second server, built from default data, queues none.
    server.settings.validation_tokens = 2;
    QuicConnection conn(test::connection_params(default_transport_configuration(), server));
    EXPECT_TRUE(conn.path().validated);
    EXPECT_EQ(conn.space(PacketNumberSpace::Data).pending.new_tokens.size(), 2u);

    QuicConnection unvalidated(test::connection_params(default_transport_configuration(), ServerSideData{}));
    EXPECT_FALSE(unvalidated.path().validated);
    EXPECT_TRUE(unvalidated.space(PacketNumberSpace::Data).pending.new_tokens.empty());
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

TEST(ConnectionConstruction, DatagramPayloadRoomFollowsMtuIdAndPeerLimit) {
    auto conn = test::client_connection();
    // Until the peer announces a limit there is no datagram size to offer, so the result is empty
    // rather than zero.
    EXPECT_FALSE(conn->max_datagram_payload());
    conn->set_peer_max_datagram_frame_size(65535);
    // The packet is the tighter bound here: 1200 - 16 - 8 - 14 = 1162 bytes, far below the peer's
    // 65535.
    EXPECT_EQ(conn->max_datagram_payload(), 1200u - 16 - 8 - 14);
    conn->set_peer_max_datagram_frame_size(500);
    // Now the peer's limit is tighter. It covers the whole frame, so 9 bytes are set aside for the
    // frame's own header: 500 - 9 = 491.
    EXPECT_EQ(conn->max_datagram_payload(), 491u);
}

}  // namespace
}  // namespace korvane::quic
