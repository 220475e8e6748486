// Frames of received packets: what each packet kind may carry, the errors a
// peer's bad frames end the connection with, and the effects that stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "quic/connection/quic_connection.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The vector comes in by value, so a table row passed through GetParam() is copied and stays
// intact while the copy moves into the SharedBytes.
SharedBytes bytes(Bytes b) {
    return SharedBytes::from_vector(std::move(b));
}

// An eight-byte varint.
Bytes varint8(std::uint64_t v) {
    // The two top bits set mark the eight-byte form, and the low six hold bits 56 to 61 of the
    // value. v must therefore stay below 2^62, or its own top bits would mix with the marker.
    Bytes out{static_cast<std::uint8_t>(0xc0 | (v >> 56))};
    // The other seven bytes go out highest first, the cast keeping the low eight bits of each
    // shift. 401 becomes c0 00 00 00 00 00 01 91, and 2^60 + 1 starts with d0 and ends with 01.
    for (int shift = 48; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

// Joins the parts in the order given. A braced part such as {0x00} is one zero byte, not a count,
// because a vector prefers its initializer-list constructor.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Type 0x1c, error code 0x0a (PROTOCOL_VIOLATION), offending frame type 0, then a reason of length
// 3.
const Bytes kConnectionClose{0x1c, 0x0a, 0x00, 0x03, 'b', 'y', 'e'};
// Type 0x1d has no field for an offending frame type, so the application's code 7 is followed
// directly by the reason length 2.
const Bytes kApplicationClose{0x1d, 0x07, 0x02, 'o', 'k'};

std::unique_ptr<QuicConnection> server_connection() {
    return std::make_unique<QuicConnection>(test::connection_params(test::test_transport_config(), ServerSideData{}));
}

// Builds the error a row expects. A nullopt frame means the error names no frame type, as with the
// stream checks below; decoding errors such as a truncated frame do name one.
TransportError error(TransportErrorCode code, std::optional<FrameType> frame, std::string reason) {
    return TransportError{code, frame, std::move(reason)};
}

// One bad payload and the error it must give. The name becomes part of the test's name, so it has
// to be unique in the table and made of letters, digits and underscores.
struct ErrorRow {
    const char* name;
    Bytes payload;
    TransportError expected;
};

class EarlyFrameErrors : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(EarlyFrameErrors, EndTheConnectionWithTheListedError) {
    auto conn = test::client_connection();
    auto result = conn->process_early_frames(test::kStart, PacketNumberSpace::Handshake, bytes(GetParam().payload));
    // Must be fatal: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected);
}

const auto PV = TransportErrorCode::PROTOCOL_VIOLATION;
const auto FEE = TransportErrorCode::FRAME_ENCODING_ERROR;
const auto SSE = TransportErrorCode::STREAM_STATE_ERROR;
const auto SLE = TransportErrorCode::STREAM_LIMIT_ERROR;
// Expected where a frame is complete but not allowed this early. Those rows carry full frames,
// such as 0x1a with its eight data bytes, so a short read cannot be what fails them.
const char* kIllegal = "illegal frame type in handshake";

// truncated_crypto has a valid PING first and then a CRYPTO frame that stops after its offset, so
// the error must name the frame being read and not the first one. stream_fin_offset uses 0x0d,
// which is 0x08 with the offset and fin bits set: the error has to report the type byte as
// received, not the base STREAM type.
INSTANTIATE_TEST_SUITE_P(
    Rows, EarlyFrameErrors,
    ::testing::Values(
        ErrorRow{"empty", {}, error(PV, std::nullopt, "packet payload is empty")},
        ErrorRow{"truncated_crypto", {0x01, 0x06, 0x00}, error(FEE, FrameType::CRYPTO, "unexpected end")},
        ErrorRow{"unknown_type", {0x21}, error(FEE, FrameType(0x21), "invalid frame ID")},
        ErrorRow{"handshake_done", {0x1e}, error(PV, FrameType::HANDSHAKE_DONE, kIllegal)},
        ErrorRow{"stream", {0x08, 0x00}, error(PV, FrameType::STREAM, kIllegal)},
        ErrorRow{"stream_fin_offset", {0x0d, 0x00, 0x05}, error(PV, FrameType(0x0d), kIllegal)},
        ErrorRow{"new_token", {0x07, 0x01, 0xaa}, error(PV, FrameType::NEW_TOKEN, kIllegal)},
        ErrorRow{"max_streams_uni", {0x13, 0x05}, error(PV, FrameType::MAX_STREAMS_UNI, kIllegal)},
        ErrorRow{"path_challenge", {0x1a, 1, 2, 3, 4, 5, 6, 7, 8}, error(PV, FrameType::PATH_CHALLENGE, kIllegal)},
        ErrorRow{"immediate_ack", {0x1f}, error(PV, FrameType::IMMEDIATE_ACK, kIllegal)},
        ErrorRow{"datagram", {0x30, 0x01}, error(PV, FrameType::DATAGRAM, kIllegal)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EarlyFrames, OnlyPingAndCryptoAskForAnImmediateAck) {
    auto padding = test::client_connection();
    // Three zero bytes are three PADDING frames: a non-empty payload, so it is accepted, but
    // nothing in it elicits an ACK.
    ASSERT_TRUE(padding->process_early_frames(test::kStart, PacketNumberSpace::Initial, bytes({0, 0, 0})));
    EXPECT_FALSE(padding->space(PacketNumberSpace::Initial).pending_acks.immediate_ack_required());
    EXPECT_EQ(padding->connection_stats_snapshot().frame_rx.ping, 0u);

    auto ping = test::client_connection();
    // The PADDING after the PING must not take back the request for an ACK.
    ASSERT_TRUE(ping->process_early_frames(test::kStart, PacketNumberSpace::Initial, bytes({0x01, 0x00})));
    EXPECT_TRUE(ping->space(PacketNumberSpace::Initial).pending_acks.immediate_ack_required());
    EXPECT_EQ(ping->connection_stats_snapshot().frame_rx.ping, 1u);
}

TEST(EarlyFrames, CryptoThenCloseTakesTheDataAndDrains) {
    auto conn = test::client_connection();
    // CRYPTO at offset 0 with the two bytes aa bb, then the close, then a PING. The PING is there
    // to show where reading stops.
    const Bytes payload = concat({{0x06, 0x00, 0x02, 0xaa, 0xbb}, kConnectionClose, {0x01}});
    ASSERT_TRUE(conn->process_early_frames(test::kStart, PacketNumberSpace::Handshake, bytes(payload)));
    EXPECT_TRUE(std::holds_alternative<Draining>(conn->state()));
    // The two bytes were read out of the reassembly buffer, so data ahead of a close in the same
    // packet is not lost.
    EXPECT_EQ(conn->space(PacketNumberSpace::Handshake).crypto_reassembly.bytes_read(), 2u);
    ASSERT_TRUE(conn->error());
    EXPECT_EQ(conn->error()->kind(), QuicConnectionError::Kind::ConnectionClosed);
    EXPECT_EQ(conn->error()->connection_close()->error_code, TransportErrorCode::PROTOCOL_VIOLATION);
    const auto rx = conn->connection_stats_snapshot().frame_rx;
    EXPECT_EQ(rx.crypto, 1u);
    EXPECT_EQ(rx.connection_close, 1u);
    EXPECT_EQ(rx.ping, 0u);  // never read after the close
    // CRYPTO elicits an ACK by itself, yet a packet that also closes the connection must not leave
    // one requested, since a draining connection sends nothing.
    EXPECT_FALSE(conn->space(PacketNumberSpace::Handshake).pending_acks.immediate_ack_required());
}

TEST(EarlyFrames, EarlierFramesKeepTheirEffectsWhenALaterOneFails) {
    auto conn = test::client_connection();
    // PING is allowed in an Initial packet and HANDSHAKE_DONE is not, so the packet fails at its
    // second frame. Both counters still read 1, which means a frame is counted before its type is
    // refused.
    auto result = conn->process_early_frames(test::kStart, PacketNumberSpace::Initial, bytes({0x01, 0x1e}));
    ASSERT_FALSE(result);
    EXPECT_EQ(conn->connection_stats_snapshot().frame_rx.ping, 1u);
    EXPECT_EQ(conn->connection_stats_snapshot().frame_rx.handshake_done, 1u);
    EXPECT_FALSE(conn->is_closed());  // the caller turns the error into a close
}

// Like ErrorRow, with two more inputs: server picks which side receives the payload, and zero_rtt
// tells process_packet_frames that the packet came under 0-RTT keys.
struct DataErrorRow {
    const char* name;
    bool server;
    bool zero_rtt;
    Bytes payload;
    TransportError expected;
};

// The low two bits of a stream id give its kind: 0 client bidirectional, 1 server bidirectional, 2
// client unidirectional, 3 server unidirectional; the rest is the index. For the client in these
// rows, id 0 is its own unopened stream, 2 is one it can just send on, and 3 one it can just
// receive on.
class PacketFrameErrors : public ::testing::TestWithParam<DataErrorRow> {};

TEST_P(PacketFrameErrors, EndTheConnectionWithTheListedError) {
    const auto& row = GetParam();
    auto conn = row.server ? server_connection() : test::client_connection();
    // The packet comes from the path's own remote, so no change of address takes part in the
    // result.
    auto result = conn->process_packet_frames(test::kStart, conn->path().remote, 0, row.zero_rtt, bytes(row.payload));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.expected);
    // Matters most for close_then_bad_frame: a valid close precedes the bad frame, but the packet
    // fails as a whole and the close must not have moved the state. Early packets differ, as they
    // stop reading at the close.
    EXPECT_FALSE(std::holds_alternative<Draining>(conn->state()));
}

// Stream ids have 62 bits and two of them give the kind, so 2^60 is the largest count that can be
// represented. This is one more.
const std::uint64_t kTooMany = (std::uint64_t{1} << 60) + 1;
// The row that expects this text asks for 999 microseconds: 0x43e7 is a two-byte varint, and 0x3e7
// is 999. The leading 40 af is the frame type 0xaf, also as a two-byte varint.
const char* kAckFrequencyDelay = "Requested Max Ack Delay in ACK_FREQUENCY frame is less than min_ack_delay";

// empty_new_token_to_server expects the same error as the row with a token, so the check on who
// sent NEW_TOKEN comes before the one for an empty token; on a client the empty token is the
// error. In the beyond_limit rows the ids 4001 and 4003 are index 1000 of the server's
// bidirectional and unidirectional streams, and the eight-byte ff..fd is 2^62 - 3, whose low bits
// 01 again make it a server bidirectional stream.
INSTANTIATE_TEST_SUITE_P(
    Rows, PacketFrameErrors,
    ::testing::Values(
        DataErrorRow{"empty", false, false, {}, error(PV, std::nullopt, "packet payload is empty")},
        DataErrorRow{"truncated", false, false, {0x01, 0x10}, error(FEE, FrameType::MAX_DATA, "unexpected end")},
        DataErrorRow{"crypto_in_0rtt",
                     true,
                     true,
                     {0x06, 0x00, 0x01, 0xaa},
                     error(PV, std::nullopt, "illegal frame type in 0-RTT")},
        DataErrorRow{"app_close_in_0rtt", true, true, kApplicationClose,
                     error(PV, std::nullopt, "illegal frame type in 0-RTT")},
        DataErrorRow{"stop_sending_unopened",
                     false,
                     false,
                     {0x05, 0x00, 0x00},
                     error(SSE, std::nullopt, "STOP_SENDING on unopened stream")},
        DataErrorRow{"stop_sending_recv_only",
                     false,
                     false,
                     {0x05, 0x03, 0x00},
                     error(SSE, std::nullopt, "STOP_SENDING on recv-only stream")},
        DataErrorRow{
            "new_token_to_server", true, false, {0x07, 0x01, 0xaa}, error(PV, std::nullopt, "client sent NEW_TOKEN")},
        DataErrorRow{
            "empty_new_token_to_server", true, false, {0x07, 0x00}, error(PV, std::nullopt, "client sent NEW_TOKEN")},
        DataErrorRow{"empty_new_token", false, false, {0x07, 0x00}, error(FEE, std::nullopt, "empty token")},
        DataErrorRow{"max_streams_too_many", false, false, concat({{0x12}, varint8(kTooMany)}),
                     error(FEE, std::nullopt, "unrepresentable stream limit")},
        DataErrorRow{"streams_blocked_too_many", false, false, concat({{0x17}, varint8(kTooMany)}),
                     error(FEE, std::nullopt, "unrepresentable stream limit")},
        DataErrorRow{"stream_data_blocked_send_only",
                     false,
                     false,
                     {0x15, 0x02, 0x00},
                     error(SSE, std::nullopt, "STREAM_DATA_BLOCKED on send-only stream")},
        // A peer's stream far above the limit we granted, named by each frame
        // that carries a stream id.
        DataErrorRow{"max_stream_data_beyond_limit",
                     false,
                     false,
                     {0x11, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfd, 0x00},
                     error(SLE, std::nullopt, "")},
        DataErrorRow{"stop_sending_beyond_limit", false, false, concat({{0x05}, varint8(4 * 1000 + 1), {0x00}}),
                     error(SLE, std::nullopt, "")},
        DataErrorRow{"stream_data_blocked_beyond_limit", false, false, concat({{0x15}, varint8(4 * 1000 + 3), {0x00}}),
                     error(SLE, std::nullopt, "")},
        DataErrorRow{"ack_frequency_below_minimum",
                     false,
                     false,
                     {0x40, 0xaf, 0x00, 0x01, 0x43, 0xe7, 0x01},
                     error(PV, std::nullopt, kAckFrequencyDelay)},
        DataErrorRow{
            "handshake_done_to_server", true, false, {0x1e}, error(PV, std::nullopt, "client sent HANDSHAKE_DONE")},
        DataErrorRow{"close_then_bad_frame", false, false, concat({kConnectionClose, {0x21}}),
                     error(FEE, FrameType(0x21), "invalid frame ID")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PacketFrames, PaddingOnlyIsAcceptedAndCountsNothing) {
    auto conn = test::client_connection();
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, false, bytes({0, 0, 0, 0})));
    EXPECT_EQ(conn->connection_stats_snapshot().frame_rx, FrameCounters{});
    // With nothing ack-eliciting in the packet no ACK is owed, so the delay timer must stay unset.
    EXPECT_FALSE(conn->timers().get(ConnectionTimer::MaxAckDelay));
}

TEST(PacketFrames, TheLastOfTwoClosesBecomesTheErrorAndTheConnectionDrains) {
    auto conn = test::client_connection();
    // Unlike in an early packet, reading goes on after the first close, so the second one replaces
    // its error.
    const Bytes payload = concat({kConnectionClose, kApplicationClose});
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, false, bytes(payload)));
    EXPECT_TRUE(std::holds_alternative<Draining>(conn->state()));
    EXPECT_TRUE(conn->close_pending());
    ASSERT_TRUE(conn->error());
    // Fatal because application_close() below is dereferenced and has a value to give just for
    // this kind.
    ASSERT_EQ(conn->error()->kind(), QuicConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(conn->error()->application_close()->error_code.value(), 7u);
    // One counter serves both types of close, 0x1c and 0x1d.
    EXPECT_EQ(conn->connection_stats_snapshot().frame_rx.connection_close, 2u);
}

TEST(PacketFrames, TransportCloseIsAllowedInZeroRtt) {
    auto conn = server_connection();
    // The counterpart of the app_close_in_0rtt row: under 0-RTT type 0x1d is refused, while 0x1c
    // is taken and drains the connection.
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, true, bytes(kConnectionClose)));
    EXPECT_TRUE(std::holds_alternative<Draining>(conn->state()));
}

TEST(PacketFrames, StreamLimitsAtTheLargestRepresentableCount) {
    auto conn = test::client_connection();
    // Read before the frame arrives, so the later comparison proves that the limit was raised and
    // did not start at 2^60.
    const auto before = conn->streams().max_local(Dir::Bi);
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, false,
                                            bytes(concat({{0x12}, varint8(std::uint64_t{1} << 60)}))));
    EXPECT_EQ(conn->streams().max_local(Dir::Bi), std::uint64_t{1} << 60);
    EXPECT_GT(conn->streams().max_local(Dir::Bi), before);
    // A lower count changes nothing.
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 1, false, bytes({0x12, 0x01})));
    EXPECT_EQ(conn->streams().max_local(Dir::Bi), std::uint64_t{1} << 60);
    // The frame whose lower count was ignored is still counted.
    EXPECT_EQ(conn->connection_stats_snapshot().frame_rx.max_streams_bidi, 2u);
}

TEST(PacketFrames, PeerStreamIdsAreCheckedAgainstTheGrantedLimit) {
    // The default configuration grants the peer 100 streams of each kind:
    // server-initiated bidirectional index 99 is the last one allowed.
    const Bytes last = varint8(4 * 99 + 1);
    // 401, server bidirectional index 100: the first stream past the 100 granted.
    const Bytes beyond = varint8(4 * 100 + 1);
    // MAX_STREAM_DATA, STOP_SENDING and STREAM_DATA_BLOCKED each have the stream id followed by
    // one more varint, so the same id and trailing zero make a complete frame for all three.
    for (const std::uint8_t type : {0x11, 0x05, 0x15}) {
        auto conn = test::client_connection();
        const auto remote = conn->path().remote;
        EXPECT_TRUE(conn->process_packet_frames(test::kStart, remote, 0, false, bytes(concat({{type}, last, {0x00}}))))
            << int(type);
        auto refused =
            conn->process_packet_frames(test::kStart, remote, 1, false, bytes(concat({{type}, beyond, {0x00}})));
        ASSERT_FALSE(refused) << int(type);
        EXPECT_EQ(refused.error(), error(SLE, std::nullopt, "")) << int(type);
        // The refused id must not have widened the limit.
        EXPECT_EQ(conn->streams().max_remote(Dir::Bi), 100u);
    }
}

// After the type 40 af come sequence, threshold, delay and reordering threshold. The delays are
// two-byte varints in microseconds: 47 d0 is 2000 and 43 e7 is 999.
TEST(PacketFrames, AckFrequencySequenceAdvancesEvenWhenRejected) {
    auto conn = test::client_connection();
    const auto remote = conn->path().remote;
    // Sequence 5 with a 2 ms delay is taken.
    ASSERT_TRUE(
        conn->process_packet_frames(test::kStart, remote, 0, false, bytes({0x40, 0xaf, 0x05, 0x02, 0x47, 0xd0, 0x03})));
    EXPECT_EQ(conn->own_max_ack_delay(), Duration::from_millis(2));
    // An older sequence is ignored, whatever its delay.
    EXPECT_TRUE(
        conn->process_packet_frames(test::kStart, remote, 1, false, bytes({0x40, 0xaf, 0x04, 0x01, 0x43, 0xe7, 0x01})));
    // A newer one asking for 999 microseconds fails, and then counts as seen.
    EXPECT_FALSE(
        conn->process_packet_frames(test::kStart, remote, 2, false, bytes({0x40, 0xaf, 0x06, 0x01, 0x43, 0xe7, 0x01})));
    // Sequence 6 again, now no newer than the last one seen, so it is skipped before its delay is
    // looked at. Were the sequence stored just on success, this would fail like the packet before
    // it.
    EXPECT_TRUE(
        conn->process_packet_frames(test::kStart, remote, 3, false, bytes({0x40, 0xaf, 0x06, 0x01, 0x43, 0xe7, 0x01})));
    // The rejected 999 microseconds must not have replaced the delay taken with sequence 5.
    EXPECT_EQ(conn->own_max_ack_delay(), Duration::from_millis(2));
}

// An ack-eliciting packet starts the delayed-ACK period: the ACK waits our
// maximum ACK delay, or a quarter of the path's least round trip once one
// was measured when that is shorter, never less than the granularity.
TEST(PacketFrames, AckElicitingPacketStartsTheDelayedAckPeriod) {
    struct Row {
        const char* name;
        // Empty leaves the path without a measured round trip, which is different from a very
        // short one.
        std::optional<Duration> rtt_sample;
        Bytes frames;
        Duration wait;
    };
    const Bytes ping{0x01};
    // ACK_FREQUENCY, sequence 5, threshold 2, 2 ms, reordering threshold 3.
    const Bytes ask_2ms{0x40, 0xaf, 0x05, 0x02, 0x47, 0xd0, 0x03};
    // A quarter of 40 ms is 10 ms, below the 25 ms maximum, so it wins; a quarter of 200 ms is 50
    // ms, so the maximum does. For 200 microseconds the quarter is 50, which is raised to 1 ms. In
    // the last row the 2 ms maximum arrives in the very packet that starts the timer and already
    // applies to it.
    const Row rows[] = {
        {"no round trip measured: the maximum delay", std::nullopt, ping, Duration::from_millis(25)},
        {"a 40 ms path: a quarter of it", Duration::from_millis(40), ping, Duration::from_millis(10)},
        {"a 200 ms path: the maximum delay", Duration::from_millis(200), ping, Duration::from_millis(25)},
        {"a 200 us path: the granularity", Duration::from_micros(200), ping, Duration::from_millis(1)},
        {"the peer asked for 2 ms on a 40 ms path", Duration::from_millis(40), ask_2ms, Duration::from_millis(2)},
    };
    for (const Row& row : rows) {
        auto conn = test::client_connection();
        // The sample has to be in place first, because the timer is set while the packet is
        // processed.
        if (row.rtt_sample) conn->path().rtt.update(Duration::zero(), *row.rtt_sample);
        ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, false, bytes(row.frames)))
            << row.name;
        EXPECT_EQ(conn->timers().get(ConnectionTimer::MaxAckDelay), test::kStart + row.wait) << row.name;
    }
}

TEST(PacketFrames, HandshakeDoneConfirmsTheHandshakeOnce) {
    auto conn = test::client_connection();
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, false, bytes({0x1e})));
    EXPECT_TRUE(conn->handshake_confirmed());
    // A repeated HANDSHAKE_DONE is accepted, not an error, and is counted again.
    EXPECT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 1, false, bytes({0x1e})));
    EXPECT_EQ(conn->connection_stats_snapshot().frame_rx.handshake_done, 2u);
}

}  // namespace
}  // namespace korvane::quic
