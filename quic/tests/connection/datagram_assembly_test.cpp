/*
 * Each test drives a QuicConnection through its send path, in most cases by calling
 * poll_transmit_packets at the fixed time kStart, and then checks both the bytes produced and the
 * connection's own bookkeeping. The bytes are split at the segment size and decrypted by a
 * separate decoder, which holds keys made from the same secrets the connection seals with. A
 * shared controller log works in both directions: tests set the window, send quantum or pacing
 * rate that the connection sees, and read back the calls it made. Configuration changes are
 * followed by a rebuild of the connection, and establish() then skips the handshake by installing
 * 1-RTT keys and peer limits directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quic/connection/connection_admission.hpp"
#include "quic/frame/frame_decoder.hpp"
#include "quic/protection/key_schedule.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"
#include "support/independent_decoder.hpp"
#include "support/recording_controller.hpp"

namespace korvane::quic {
namespace {

using test::kStart;
using test::secret;

Duration ms(std::uint64_t v) {
    return Duration::from_millis(v);
}

// Frame kinds of a decrypted payload, runs of padding folded into one.
std::vector<std::string> frame_kinds(const std::vector<std::uint8_t>& payload) {
    // The result has one entry per frame, so tests can compare whole payloads by order. Folding
    // padding keeps those comparisons independent of how many bytes were needed to reach the
    // datagram size.
    std::vector<std::string> kinds;
    FrameDecoder decoder(SharedBytes::copy_of(payload));
    while (auto frame = decoder.next()) {
        // The outer optional is empty at the end of the payload, while an empty inner value means
        // a malformed frame. Recording "error" makes the comparison in the test fail instead of
        // letting a cut-off list pass.
        if (!frame->has_value()) {
            kinds.push_back("error");
            break;
        }
        std::string text = frame_debug_form(**frame);
        // Keeps just the frame name, so "Close(Connection(..." becomes "Close". When none of the
        // three characters occurs, find_first_of gives npos and substr keeps the whole text.
        text = text.substr(0, text.find_first_of(" ({"));
        if (text == "Padding" && !kinds.empty() && kinds.back() == "Padding") {
            continue;
        }
        kinds.push_back(text);
    }
    return kinds;
}

// Unlike frame_kinds this keeps the full debug form, which the close test needs to tell a
// connection close from an application close. An empty payload and a malformed first frame both
// give "none".
std::string first_frame(const std::vector<std::uint8_t>& payload) {
    FrameDecoder decoder(SharedBytes::copy_of(payload));
    auto frame = decoder.next();
    return frame && frame->has_value() ? frame_debug_form(**frame) : std::string("none");
}

class DatagramAssembly : public ::testing::Test {
protected:
    // The 8 equals the length of the remote connection id, which a short header carries without a
    // length field. The recording factory is put into the config before the connection is built
    // from it. The connection is a client, so what it sends in the Initial space is opened with
    // the client keys derived from its destination id 0xd1.
    DatagramAssembly() : decoder(8) {
        config = test::test_transport_config();
        config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log);
        conn = std::make_unique<QuicConnection>(test::connection_params(config));
        const auto dcid = test::cid(0xd1);
        decoder.initial = test::test_client_initial_keys(dcid.bytes());
    }

    // Picks up changes made to config or its controller factory. The log and the decoder keys are
    // not reset, so a window or quantum set in one loop round is still there in the next until it
    // is overwritten.
    void rebuild() { conn = std::make_unique<QuicConnection>(test::connection_params(config)); }

    // The connection gets both directions, but the decoder needs only the local secret because it
    // reads nothing except what the connection sends. install_one_rtt_keys follows the same
    // pattern.
    void install_handshake_keys() {
        const auto local = secret(0x11);
        const auto remote = secret(0x22);
        conn->space(PacketNumberSpace::Handshake).keys = keys_from_secrets(AeadAlgorithm::Aes128Gcm, local, remote);
        decoder.handshake = test::test_keys_from_secret(local);
    }

    void install_one_rtt_keys() {
        const auto local = secret(0x33);
        const auto remote = secret(0x44);
        test::install_one_rtt_secrets(*conn, local, remote);
        decoder.one_rtt = test::test_keys_from_secret(local);
    }

    // An established connection with only 1-RTT keys.
    void establish() {
        conn->drop_packet_space_keys(kStart, PacketNumberSpace::Initial);
        // With the Initial keys dropped and its resend queue emptied, no handshake data is left to
        // mix with the 1-RTT packets under test.
        conn->space(PacketNumberSpace::Initial).pending = FramesToResend{};
        install_one_rtt_keys();
        conn->set_state(Established{});
        conn->set_highest_space(PacketNumberSpace::Data);
        // A peer grants nothing until its transport parameters arrive, so without these no stream
        // could be opened. The limits are far above the largest write here, 30,000 bytes, which
        // keeps flow control from shaping the results. The "remote" limit is the one that counts,
        // as the peer sees streams opened by this side as remote.
        TransportParameters peer;
        peer.initial_max_streams_bidi = VarInt::from_u32(10);
        peer.initial_max_data = VarInt::from_u32(10'000'000);
        peer.initial_max_stream_data_bidi_remote = VarInt::from_u32(10'000'000);
        conn->streams().apply_peer_parameters(peer);
        // Later checks on the log then see only calls made after the setup.
        log->calls.clear();
    }

    // Opens a new bidirectional stream on each call, so two calls give two competing streams. A
    // failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
    void write_stream(std::size_t bytes) {
        const auto id = conn->streams().open(Dir::Bi, true);
        ASSERT_TRUE(id);
        std::vector<std::uint8_t> data(bytes, 0x5a);
        ASSERT_TRUE(conn->streams().write(*id, data, true));
    }

    // Splits a batch into its datagrams and decodes each.
    std::vector<std::vector<test::DecodedTestPacket>> decode(const Transmit& t, const OutputBuffer& buf) {
        std::vector<std::vector<test::DecodedTestPacket>> out;
        // A transmit without a segment size is one datagram, so the whole size serves as the step.
        // In a batch the last datagram may be shorter: size 2360 with segment 1200 splits into
        // 1200 and 1160.
        const std::size_t segment = t.segment_size.value_or(t.size);
        for (std::size_t at = 0; at < t.size; at += segment) {
            const std::size_t len = std::min(segment, t.size - at);
            auto packets = decoder.decode_datagram(std::span(buf.data() + at, len));
            EXPECT_FALSE(packets.empty()) << decoder.error;
            out.push_back(std::move(packets));
        }
        return out;
    }

    // Shared with the controller factory, so it outlives any single connection and can be changed
    // while one is running.
    std::shared_ptr<test::ControllerLog> log = std::make_shared<test::ControllerLog>();
    std::shared_ptr<TransportConfig> config;
    std::unique_ptr<QuicConnection> conn;
    test::IndependentDecoder decoder;
};

TEST_F(DatagramAssembly, ClientFirstFlightIsOneInitialPaddedTo1200) {
    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size, 1200u);
    EXPECT_EQ(buf.size(), 1200u);
    EXPECT_FALSE(t->segment_size);
    EXPECT_EQ(t->ecn, EcnCodepoint::Ect0);
    EXPECT_EQ(t->destination, conn->path().remote);

    const auto datagrams = decode(*t, buf);
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_EQ(datagrams[0].size(), 1u);
    const auto& p = datagrams[0][0];
    EXPECT_EQ(p.kind, test::DecodedKind::Initial);
    EXPECT_EQ(p.dcid, std::vector<std::uint8_t>(8, 0xd1));
    EXPECT_EQ(p.scid, std::vector<std::uint8_t>(8, 0x1c));
    EXPECT_EQ(p.packet_number, 0u);
    EXPECT_EQ(frame_kinds(p.payload), (std::vector<std::string>{"Crypto", "Padding"}));

    EXPECT_EQ(log->calls, (std::vector<std::string>{"packet_sent bytes=1200", "batch_sent bytes=1200 pn=0"}));
    EXPECT_EQ(conn->path().in_flight.bytes, 1200u);
    EXPECT_EQ(conn->send_limit_state(), SendLimitState::NotLimited);
    // 999 ms is the RFC 9002 probe timeout before any RTT sample: an initial RTT of 333 ms plus
    // four times a variance of half that, 333 + 4 * 166.5.
    EXPECT_EQ(conn->timers().get(ConnectionTimer::LossDetection), kStart + ms(999));
    EXPECT_EQ(conn->counters().udp_tx.datagrams, 1u);

    // With nothing acknowledged and nothing queued, the second poll yields no datagram and reports
    // the application as the limit. The 1200 in that call equals the bytes in flight checked
    // above.
    log->calls.clear();
    OutputBuffer again;
    EXPECT_FALSE(conn->poll_transmit_packets(kStart, 10, again));
    EXPECT_EQ(conn->send_limit_state(), SendLimitState::ApplicationLimited);
    EXPECT_EQ(log->calls, std::vector<std::string>{"app_limited 1200"});
}

TEST_F(DatagramAssembly, DatagramLimitFollowsOffloadAndSendQuantum) {
    struct Case {
        bool offload;
        std::optional<std::uint64_t> quantum;
        std::size_t expected;
    };
    // The caller allows 5 datagrams in each case, and 20,000 bytes of stream data are more than 5
    // can carry, so the data is never the limit. Without offload the batch is 1, a quantum of 3600
    // bytes allows 3600 / 1200 = 3, and no quantum leaves the caller's 5.
    for (const Case c : {Case{false, std::nullopt, 1}, Case{true, 3 * 1200, 3}, Case{true, std::nullopt, 5}}) {
        config->enable_segmentation_offload = c.offload;
        log->send_quantum = c.quantum;
        rebuild();
        establish();
        write_stream(20'000);
        OutputBuffer buf;
        const auto t = conn->poll_transmit_packets(kStart, 5, buf);
        ASSERT_TRUE(t);
        const auto datagrams = decode(*t, buf);
        EXPECT_EQ(datagrams.size(), c.expected);
        if (c.expected > 1) {
            EXPECT_EQ(t->segment_size, 1200u);
            // One reservation for the whole batch.
            EXPECT_GE(buf.capacity(), c.expected * 1200);
        }
        for (const auto& d : datagrams) {
            ASSERT_EQ(d.size(), 1u);
            EXPECT_EQ(d[0].kind, test::DecodedKind::Short);
            // Only the last kind is checked, so control frames may come before the stream data.
            EXPECT_EQ(frame_kinds(d[0].payload).back(), "Stream");
        }
    }
}

TEST_F(DatagramAssembly, AntiAmplificationLimitsAnUnvalidatedServer) {
    test::CaptureTrace trace;
    conn = std::make_unique<QuicConnection>(test::connection_params(config, ServerSideData{}));
    // The connection now acts as a server, so its Initial packets need the server keys; those set
    // by the fixture would not open them.
    decoder.initial = test::test_server_initial_keys(test::cid(0xd1).bytes());
    conn->space(PacketNumberSpace::Initial)
        .pending.crypto.push_back(CryptoChunk{0, SharedBytes::from_vector(std::vector<std::uint8_t>(3000, 7))});
    // An unvalidated peer may be sent three times what it sent, here 3000 bytes. At 2000 sent
    // there is still credit, so a full datagram goes out and brings the total to 3200. The next
    // one is then blocked, although the 3000 bytes of crypto data do not fit in the first.
    conn->path().total_received = 1000;
    conn->path().total_sent = 2000;

    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size, 1200u);
    EXPECT_EQ(decode(*t, buf).size(), 1u);
    const auto messages = trace.messages();
    EXPECT_NE(std::ranges::find(messages, "blocked by anti-amplification"), messages.end());
    EXPECT_EQ(conn->path().total_sent, 3200u);
}

TEST_F(DatagramAssembly, CongestionWindowEqualitySendsOneByteMoreBlocks) {
    config->mtu_discovery.reset();  // no probe datagram when blocked
    for (const std::uint64_t slack : {0u, 1u}) {
        rebuild();
        establish();
        // Puts 5000 bytes in flight under packet number 0, which is why the next number has to
        // move to 1 by hand.
        conn->record_sent_packet(0, test::sent_packet(kStart, true, 5000), PacketNumberSpace::Data);
        conn->space(PacketNumberSpace::Data).next_packet_number = 1;
        conn->space(PacketNumberSpace::Data).time_of_last_ack_eliciting = kStart;
        // A further datagram needs 5000 + 1200 = 6200 bytes of window. With slack 0 the window is
        // exactly 6200 and the ping goes out; with slack 1 it is 6199 and the send is refused.
        log->window = 5000 + 1200 - slack;
        conn->request_ping();
        OutputBuffer buf;
        const auto t = conn->poll_transmit_packets(kStart, 10, buf);
        EXPECT_EQ(t.has_value(), slack == 0) << slack;
        if (slack == 1) {
            EXPECT_NE(std::ranges::find(log->calls, "cwnd_limited"), log->calls.end());
            // Being held by the congestion window is neither a lack of data nor a wait for pacing,
            // so the state remains NotLimited.
            EXPECT_EQ(conn->send_limit_state(), SendLimitState::NotLimited);
        }
    }
}

TEST_F(DatagramAssembly, CongestionBlockedDataSpaceStillAcknowledges) {
    establish();
    write_stream(5000);
    // A zero window holds back the queued stream data, but acknowledgements are not congestion
    // controlled. The packet must therefore contain the ACK and no stream frame.
    log->window = 0;
    conn->note_authenticated_packet(kStart, PacketNumberSpace::Data, std::nullopt, 0, false, true);
    // Makes the acknowledgement due now, so the test does not depend on the delayed-ACK rules.
    conn->space(PacketNumberSpace::Data).pending_acks.set_immediate_ack_required();

    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    const auto datagrams = decode(*t, buf);
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_EQ(datagrams[0].size(), 1u);
    EXPECT_EQ(frame_kinds(datagrams[0][0].payload), std::vector<std::string>{"Ack"});
    EXPECT_EQ(conn->send_limit_state(), SendLimitState::NotLimited);
    // A pure ACK counts nothing in flight.
    EXPECT_EQ(conn->path().in_flight.bytes, 0u);
}

TEST_F(DatagramAssembly, BatchOfStreamDatagramsSharesOneSegmentSize) {
    establish();
    // Ten datagrams of 1200 bytes carry less than 12,000 bytes of data, so 30,000 bytes fill every
    // packet and none ends short. The batch counts as one I/O operation although it holds ten
    // datagrams.
    write_stream(30'000);
    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->segment_size, 1200u);
    EXPECT_EQ(t->size, 12'000u);
    const auto datagrams = decode(*t, buf);
    ASSERT_EQ(datagrams.size(), 10u);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(datagrams[i][0].packet_length, 1200u);
    }
    EXPECT_EQ(conn->counters().frame_tx.stream, 10u);
    EXPECT_EQ(conn->counters().udp_tx.ios, 1u);
}

TEST_F(DatagramAssembly, ClosingWritesTheCloseInEveryKeyedSpaceOnce) {
    // establish() is not used here, so the Initial keys from construction are still present and
    // all three spaces can write a close. The three packets are coalesced into a single datagram
    // of 1200 bytes.
    install_handshake_keys();
    install_one_rtt_keys();
    conn->set_highest_space(PacketNumberSpace::Data);
    conn->close_quic_connection(kStart, VarInt::from_u32(7), SharedBytes::copy_of("bye"));

    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size, 1200u);
    const auto datagrams = decode(*t, buf);
    ASSERT_EQ(datagrams.size(), 1u);
    ASSERT_EQ(datagrams[0].size(), 3u);
    EXPECT_EQ(datagrams[0][0].kind, test::DecodedKind::Initial);
    EXPECT_EQ(datagrams[0][1].kind, test::DecodedKind::Handshake);
    EXPECT_EQ(datagrams[0][2].kind, test::DecodedKind::Short);
    // The application's reason stays out of the handshake spaces.
    EXPECT_EQ(first_frame(datagrams[0][0].payload).rfind("Close(Connection(", 0), 0u);
    EXPECT_NE(first_frame(datagrams[0][0].payload).find("APPLICATION_ERROR"), std::string::npos);
    EXPECT_EQ(first_frame(datagrams[0][1].payload).rfind("Close(Connection(", 0), 0u);
    EXPECT_EQ(first_frame(datagrams[0][2].payload).rfind("Close(Application(", 0), 0u);
    EXPECT_FALSE(conn->close_pending());

    // Sending the close cleared the pending flag, so a further poll has nothing to write.
    OutputBuffer again;
    EXPECT_FALSE(conn->poll_transmit_packets(kStart, 10, again));
}

TEST_F(DatagramAssembly, IdleEstablishedConnectionProbesTheMtu) {
    test::CaptureTrace trace;
    establish();
    // Nothing is queued after establish(), and that is when the probe gets its turn. Its PING
    // makes the peer acknowledge the packet and the padding brings it to the size being tested,
    // which is above the 1200 used for ordinary datagrams.
    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size, 1326u);
    const auto datagrams = decode(*t, buf);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(frame_kinds(datagrams[0][0].payload), (std::vector<std::string>{"Ping", "Padding"}));
    EXPECT_EQ(conn->counters().path.sent_plpmtud_probes, 1u);
    const auto probe =
        std::ranges::find_if(trace.events, [](const auto& e) { return e.message == "writing MTUD probe"; });
    ASSERT_NE(probe, trace.events.end());
    EXPECT_EQ(probe->field("probe_size"), "1326");
}

TEST_F(DatagramAssembly, AQueuedDatagramIsSentOnItsOwnWhenItFitsAOneRttPacket) {
    // 1200 bytes less the first byte, the 8-byte remote id, a 1-byte packet
    // number and the 16-byte tag leave 1174 bytes: a DATAGRAM frame with a
    // 2-byte length carries up to 1171 bytes of payload.
    for (const auto& [length, sent] : {std::pair{std::size_t{1171}, true}, std::pair{std::size_t{1172}, false}}) {
        rebuild();
        establish();
        conn->datagrams().queue_outgoing(SharedBytes::from_vector(std::vector<std::uint8_t>(length, 0x6d)));
        OutputBuffer buf;
        const auto t = conn->poll_transmit_packets(kStart, 10, buf);
        ASSERT_TRUE(t) << length;
        const auto datagrams = decode(*t, buf);
        ASSERT_EQ(datagrams.size(), 1u);
        const auto kinds = frame_kinds(datagrams[0][0].payload);
        if (sent) {
            EXPECT_EQ(t->size, 1200u);
            EXPECT_EQ(kinds, std::vector<std::string>{"Datagram"});
            EXPECT_TRUE(conn->datagrams().outgoing().empty());
        } else {
            // Only the MTU probe of an idle connection goes out.
            EXPECT_EQ(kinds, (std::vector<std::string>{"Ping", "Padding"}));
            // A payload that does not fit stays in the queue; it is neither dropped nor put into
            // the larger probe packet.
            EXPECT_EQ(conn->datagrams().outgoing().size(), 1u);
        }
    }
}

TEST_F(DatagramAssembly, DatagramFramesAreWrittenOnlyWithMoreThanNineBytesOfRoom) {
    // A 2-byte payload needs 4 bytes, but packing stops below 10 bytes of room.
    for (const auto& [max_size, written] : {std::pair{std::size_t{109}, false}, std::pair{std::size_t{110}, true}}) {
        rebuild();
        establish();
        conn->datagrams().queue_outgoing(SharedBytes::from_vector({0x01, 0x02}));
        // The 100 filler bytes show that max_size is an end position in the buffer and not a
        // length: 109 leaves 9 bytes of room and 110 leaves 10. The frame takes a type byte, a
        // length byte and the 2 payload bytes, which ends at 104.
        OutputBuffer buf(100, 0x00);
        const PacketContents contents = conn->write_packet_frames(kStart, PacketNumberSpace::Data, buf, max_size, 0);
        EXPECT_EQ(buf.size(), written ? 104u : 100u) << max_size;
        EXPECT_EQ(contents.non_retransmittable, written);
        EXPECT_EQ(conn->datagrams().outgoing().empty(), written);
    }
}

TEST_F(DatagramAssembly, AWriterWaitingForPacingCreditAloneIsNotApplicationLimited) {
    struct Case {
        std::optional<std::uint64_t> rate;
        bool pacing_waiter;
        SendLimitState expected;
    };
    // A wait for admission needs both a pacing rate and a writer refused for pacing credit. Take
    // away either one and an idle connection counts as application limited.
    for (const Case c : {Case{1'000'000, true, SendLimitState::AwaitingAdmission},
                         Case{1'000'000, false, SendLimitState::ApplicationLimited},
                         // Without a rate the pacer holds nothing back here.
                         Case{std::nullopt, true, SendLimitState::ApplicationLimited}}) {
        config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log, c.rate);
        rebuild();
        establish();
        ASSERT_TRUE(pacing_admission_state(*conn, conn->stream_hooks()));
        if (c.pacing_waiter) {
            conn->streams().blocked_writers().insert(0, 1);
        }
        OutputBuffer buf;
        // The returned transmit is ignored because only the state after the poll matters.
        conn->poll_transmit_packets(kStart, 10, buf);
        EXPECT_EQ(conn->send_limit_state(), c.expected);
        // establish() emptied the log, so a match comes from this round. The controller must not
        // be told of an application limit while a writer is waiting for pacing, since the
        // application does have data to send.
        const bool told_app_limited =
            std::ranges::any_of(log->calls, [](const std::string& call) { return call.starts_with("app_limited"); });
        EXPECT_EQ(told_app_limited, c.expected == SendLimitState::ApplicationLimited);
    }
}

TEST_F(DatagramAssembly, ThePacingRefreshEndsTheWaitOnceNoWriterWaitsForPacingCredit) {
    config->congestion_controller_factory = std::make_shared<test::RecordingFactory>(log, 1'000'000);
    rebuild();
    establish();
    ASSERT_TRUE(pacing_admission_state(*conn, conn->stream_hooks()));
    conn->streams().blocked_writers().insert(0, 1);
    // The state is set directly, which lets the refresh be tested without a poll before it. The
    // first refresh must keep it, because the writer inserted above still waits for pacing credit.
    conn->set_send_limit_state(SendLimitState::AwaitingAdmission);

    conn->refresh_pacing_model(kStart);
    EXPECT_EQ(conn->send_limit_state(), SendLimitState::AwaitingAdmission);

    // Refused for connection-level credit only: not a wait for pacing.
    conn->streams().blocked_writers().insert(0, 0);
    conn->refresh_pacing_model(kStart);
    EXPECT_EQ(conn->send_limit_state(), SendLimitState::ApplicationLimited);
}

TEST_F(DatagramAssembly, OffPathResponseGoesAloneToItsAddress) {
    establish();
    const asio::ip::udp::endpoint other(asio::ip::make_address("127.0.0.2"), 5555);
    // The response is for an address other than the connection's path. It gets a datagram of its
    // own, padded to 1200 bytes and without an ECN mark, and no frames for the main path travel
    // with it.
    conn->path_responses().queue_path_response(3, 0xabcdef, other);
    OutputBuffer buf;
    const auto t = conn->poll_transmit_packets(kStart, 10, buf);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->destination, other);
    EXPECT_FALSE(t->ecn);
    EXPECT_EQ(t->size, 1200u);
    const auto datagrams = decode(*t, buf);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(frame_kinds(datagrams[0][0].payload), (std::vector<std::string>{"PathResponse", "Padding"}));
}

TEST_F(DatagramAssembly, PingOnlyShortPacketGetsThreePaddingBytes) {
    test::CaptureTrace trace;
    establish();
    OutputBuffer buf;
    // The packet is built by hand: begin_packet writes the header, the test appends the frame, and
    // finish_packet adds padding and seals the result.
    auto builder = conn->begin_packet(kStart, PacketNumberSpace::Data, test::cid(0xd1), buf, 1200, 0, true);
    ASSERT_TRUE(builder);
    buf.push_back(0x01);  // PING
    conn->finish_packet(*builder, buf);
    const auto messages = trace.messages();
    EXPECT_NE(std::ranges::find(messages, "PADDING * 3"), messages.end());
    // First byte, 8-byte id, 1-byte packet number, 4 bytes of payload (PING and three of padding)
    // and the 16-byte tag, 30 in all. Header protection samples ciphertext starting 4 bytes after
    // the start of the packet number, so a packet with too little payload could not be protected.
    EXPECT_EQ(buf.size(), 1u + 8 + 1 + 4 + 16);
    const auto packets = decoder.decode_datagram(buf);
    ASSERT_EQ(packets.size(), 1u) << decoder.error;
    EXPECT_EQ(packets[0].packet_number_length, 1u);
}

TEST_F(DatagramAssembly, PacketNumberLengthFollowsTheDistanceToTheLargestAcknowledged) {
    establish();
    auto& data = conn->space(PacketNumberSpace::Data);
    // The encoding must cover more than twice the distance to the largest acknowledged number.
    // Here that is 2 * (300 - 100) = 400, above the 256 values of one byte, so two bytes are used.
    data.next_packet_number = 300;
    data.largest_acked = 100;
    OutputBuffer buf;
    auto builder = conn->begin_packet(kStart, PacketNumberSpace::Data, test::cid(0xd1), buf, 1200, 0, true);
    ASSERT_TRUE(builder);
    EXPECT_GE(builder->exact_number, 300u);
    EXPECT_EQ(builder->header.pn->length, 2u);
}

TEST_F(DatagramAssembly, UnacknowledgeableNumbersEndTheConnectionInsteadOfStopping) {
    establish();
    auto& data = conn->space(PacketNumberSpace::Data);
    data.largest_acked = 0;
    // Twice this distance is 2^32, which the longest encoding, 4 bytes, can no longer cover. No
    // packet can be started, and the connection goes to drained instead of staying open without
    // being able to send.
    data.next_packet_number = std::uint64_t{1} << 31;
    OutputBuffer buf;
    EXPECT_FALSE(conn->begin_packet(kStart, PacketNumberSpace::Data, test::cid(0xd1), buf, 1200, 0, true));
    EXPECT_TRUE(conn->is_drained());
}

}  // namespace
}  // namespace korvane::quic

namespace korvane::quic {
namespace {

// Stream A's data ends early in the second datagram while stream B waits:
// a packet 16 bytes or more short of the segment size ends the batch, a
// shorter gap is padded and the batch goes on.
TEST_F(DatagramAssembly, BatchIsCutRatherThanPaddedBySixteenBytesOrMore) {
    // The scenario relies on stream A being used up before stream B gets a turn, so fairness is
    // off. MTU discovery is off to keep probes out of the datagram counts.
    config->send_fairness = false;
    config->mtu_discovery.reset();
    int cuts = 0;
    int padded = 0;
    // The first packet holds at most 1174 bytes of payload, so at least tail + 26 bytes of stream
    // A go into the second, making that packet at least tail + 52 bytes long. A tail of 1050 can
    // thus leave a gap of up to 98 bytes, and the sweep narrows it one byte at a time until
    // nothing is left.
    for (std::size_t tail = 1050; tail < 1190; ++tail) {
        rebuild();
        establish();
        write_stream(1200 + tail);
        write_stream(5000);
        // Created anew in each round, so a cut reported for one tail cannot be taken for the next.
        test::CaptureTrace trace;
        OutputBuffer buf;
        const auto t = conn->poll_transmit_packets(kStart, 10, buf);
        ASSERT_TRUE(t);
        const auto datagrams = decode(*t, buf);
        std::optional<std::size_t> cut;
        for (const auto& e : trace.events) {
            if (e.message.starts_with("GSO truncated by demand for ")) {
                // 28 is the length of the prefix matched above, so parsing starts at the byte
                // count; stoul stops at the first character that is not a digit.
                cut = std::stoul(e.message.substr(28));
            }
        }
        // With exactly two datagrams the cut was made at the second one. A cut of 40, for example,
        // means a second packet of 1160 bytes and a transmit of 2360. A cut further on leaves more
        // than two datagrams and is handled by the other branch.
        if (cut && datagrams.size() == 2) {
            ++cuts;
            EXPECT_GE(*cut, 16u) << tail;
            EXPECT_EQ(t->size, 1200u + datagrams[1][0].packet_length) << tail;
            EXPECT_EQ(datagrams[1][0].packet_length, 1200u - *cut) << tail;
        } else if (datagrams.size() > 2) {
            // The second datagram was padded to the segment size.
            EXPECT_EQ(datagrams[1][0].packet_length, 1200u) << tail;
            ++padded;
        }
    }
    // Both outcomes must occur during the sweep; otherwise the checks inside the loop could pass
    // without having run.
    EXPECT_GT(cuts, 0);
    EXPECT_GT(padded, 0);
}

}  // namespace
}  // namespace korvane::quic
