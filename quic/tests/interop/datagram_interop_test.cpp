// Unreliable datagrams through the live connection: what the peer sends is
// queued and announced once, what is queued goes out in DATAGRAM frames,
// and packets held back by congestion reach the completion registration.
#include <gtest/gtest.h>

#include <vector>

#include "quic/connection/connection_admission.hpp"
#include "support/connection_fixture.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

SharedBytes bytes(Bytes b) {
    return SharedBytes::from_vector(std::move(b));
}

// Polling removes events, so a call empties the whole queue and drops events of other kinds
// uncounted. A later call sees just what was raised since, which is what the tests rely on to tell
// one announcement from the next.
std::size_t count_arrivals(QuicConnection& conn) {
    std::size_t arrivals = 0;
    while (auto event = conn.poll_application_event()) {
        arrivals += std::holds_alternative<DatagramArrived>(*event) ? 1 : 0;
    }
    return arrivals;
}

TEST(DatagramFrames, ReceivedPayloadsAreQueuedAndAnnouncedWhenTheQueueWasEmpty) {
    auto conn = test::client_connection();
    // Two DATAGRAM frames in one packet: with a length field, then to the end.
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 0, false,
                                            bytes({0x31, 0x02, 'h', 'i', 0x30, 'y', 'o'})));
    // The first frame says its length is 2 and yields "hi". Type 0x30 has no length field, so it
    // takes the rest of the packet, "yo", and has to come last: a frame placed behind it would be
    // read as payload.
    ASSERT_EQ(conn->datagrams().incoming().size(), 2u);
    EXPECT_EQ(conn->datagrams().incoming().front().size(), 2u);
    EXPECT_EQ(conn->datagrams().incoming_bytes(), 4u);
    EXPECT_EQ(count_arrivals(*conn), 1u);

    // The count above drained the events but left both payloads queued. The new payload therefore
    // joins a non-empty queue and raises no event, so a reader woken by one announcement must read
    // until the queue is empty.
    ASSERT_TRUE(conn->process_packet_frames(test::kStart, conn->path().remote, 1, false, bytes({0x30, 'z'})));
    EXPECT_EQ(count_arrivals(*conn), 0u);
    EXPECT_EQ(conn->datagrams().incoming().size(), 3u);
}

TEST(DatagramFrames, RefusedWhenNoReceiveBufferIsConfigured) {
    auto config = test::test_transport_config();
    config->datagram_receive_buffer_size = std::nullopt;
    auto conn = test::client_connection(config);
    const auto result = conn->process_packet_frames(test::kStart, conn->path().remote, 0, false, bytes({0x30, 'x'}));
    // The refusal comes back as a connection-level error, not as a silent drop, and the payload is
    // not queued.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, TransportErrorCode::PROTOCOL_VIOLATION);
    EXPECT_EQ(result.error().reason, "unexpected DATAGRAM frame");
    EXPECT_TRUE(conn->datagrams().incoming().empty());
}

TEST(DatagramInterop, QueuedDatagramsReachThePeerAndFreeTheQueue) {
    testbed::in_memory::Ngtcp2ServerOptions options;
    options.max_datagram_frame_size = 1200;
    test::InteropPair pair(options);
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    QuicConnection& conn = *pair.client;
    // The peer's frame limit travels in its transport parameters, so this is checked after the
    // handshake. Both payloads below, 3 and 300 bytes, fit well within 1200.
    ASSERT_TRUE(conn.max_datagram_payload());

    conn.datagrams().queue_outgoing(bytes({1, 2, 3}));
    conn.datagrams().queue_outgoing(bytes(Bytes(300, 0x77)));
    // Sets by hand the state of a sender waiting for room. Sending must clear it and raise
    // DatagramSpaceFreed once, although two datagrams leave the queue.
    conn.datagrams().set_send_blocked(true);
    // Stream data gives the packet a reason to be built.
    const auto id = conn.streams().open(Dir::Bi, true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(conn.streams().write(*id, Bytes(10, 0x01), true));
    pair.step();

    ASSERT_EQ(pair.server->received_datagrams().size(), 2u);
    EXPECT_EQ(pair.server->received_datagrams()[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(pair.server->received_datagrams()[1], Bytes(300, 0x77));
    EXPECT_TRUE(conn.datagrams().outgoing().empty());
    EXPECT_FALSE(conn.datagrams().send_blocked());
    std::size_t freed = 0;
    while (auto event = conn.poll_application_event()) {
        freed += std::holds_alternative<DatagramSpaceFreed>(*event) ? 1 : 0;
    }
    EXPECT_EQ(freed, 1u);
    EXPECT_EQ(conn.connection_stats_snapshot().frame_tx.datagram, 2u);
    EXPECT_FALSE(conn.error());
}

TEST(DatagramInterop, TheServersDatagramsAreQueuedEachChargedThirtyTwoBytesMore) {
    // Room for 3,000 bytes: three 1,000-byte payloads would fit by their
    // bytes alone, but charged 1,032 bytes each only two are kept.
    auto config = test::test_transport_config();
    config->datagram_receive_buffer_size = 3'000;
    test::InteropPair pair({}, {}, nullptr, config);
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    QuicConnection& conn = *pair.client;
    count_arrivals(conn);

    for (std::uint8_t fill : {0xa1, 0xa2, 0xa3}) {
        pair.server->send_datagram(Bytes(1'000, fill));
    }
    // Waits on the frame counter, not on the queue length: the queue holds two of the three
    // payloads, so a wait for three entries would use up its rounds.
    for (int i = 0; i < 5 && conn.counters().frame_rx.datagram < 3; ++i) {
        pair.step();
    }
    EXPECT_EQ(pair.server->datagrams_refused(), 0u);
    EXPECT_EQ(conn.counters().frame_rx.datagram, 3u);
    ASSERT_EQ(conn.datagrams().incoming().size(), 2u);
    // The oldest payload gives way. Two cost 2 * 1,032 = 2,064 bytes and fit in 3,000; a third
    // would make 3,096, so 0xa1 is dropped to let 0xa3 in.
    EXPECT_EQ(conn.datagrams().incoming().front().span()[0], 0xa2);
    EXPECT_EQ(conn.datagrams().incoming().back().span()[0], 0xa3);
    // The byte count leaves out the 32-byte charge: 2 * 1,000, although the limit is measured
    // against 2,064.
    EXPECT_EQ(conn.datagrams().incoming_bytes(), 2'000u);
    // Announced once, when the first one found the queue empty.
    EXPECT_EQ(count_arrivals(conn), 1u);
    EXPECT_FALSE(conn.error());
}

TEST(DatagramInterop, CongestionRefusalsReachTheRegisteredStream) {
    test::InteropPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    QuicConnection& conn = *pair.client;
    const auto id = conn.streams().open(Dir::Bi, true);
    ASSERT_TRUE(id);
    // Far more than the initial congestion window.
    const Bytes data(400'000, 0x42);
    std::size_t written = 0;
    // No step runs inside this loop, so the whole 400,000 bytes are accepted before a packet is
    // built. Unsent data is then still waiting when sending is held back, which is what the record
    // counts.
    while (written < data.size()) {
        const auto n = conn.streams().write(*id, std::span(data).subspan(written), true);
        ASSERT_TRUE(n);
        written += *n;
    }
    ASSERT_TRUE(conn.streams().finish(*id));
    ASSERT_TRUE(register_quic_stream_completion(conn, conn.stream_hooks(), *id, pair.now));
    pair.step();
    const streams::CompletionRecord& record = conn.stream_hooks().completion().record();
    // Either the congestion window or the pacer may stop the burst first, so the test accepts a
    // refusal from one or the other.
    EXPECT_GT(record.congestion_refusals_with_unsent_data + record.pacing_refusals_with_unsent_data, 0u);
    EXPECT_TRUE(record.first_congestion_refusal || record.first_pacing_refusal);
}

}  // namespace
}  // namespace korvane::quic
