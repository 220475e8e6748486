// Pacing admission and stream completion as the live connection drives
// them, against an independent QUIC server on the in-memory link.
#include <gtest/gtest.h>

#include <vector>

#include "quic/connection/connection_admission.hpp"
#include "support/interop_pair.hpp"

namespace korvane::quic {
namespace {

TEST(AdmissionInterop, AcceptedBytesLeaveTheAccountWhenPacketizedAndCloseEmptiesIt) {
    test::InteropPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    QuicConnection& conn = *pair.client;
    EngineStreamHooks& hooks = conn.stream_hooks();
    ASSERT_TRUE(pacing_admission_state(conn, hooks));
    EXPECT_TRUE(conn.path().pacer.admission_active());

    const auto id = conn.streams().open(Dir::Bi, true);
    ASSERT_TRUE(id);
    const std::vector<std::uint8_t> data(3000, 0x5a);
    const auto written = conn.streams().write(*id, data, true);
    ASSERT_TRUE(written) << "write refused";
    ASSERT_GT(*written, 0u);
    // The table reports through the connection's hooks.
    EXPECT_EQ(hooks.admission().account(), *written);

    for (int round = 0; round < 20 && hooks.admission().account() != 0; ++round) {
        pair.step();
    }
    EXPECT_EQ(hooks.admission().account(), 0u);
    const auto snapshot = compute_send_admission_snapshot(conn, hooks);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->first_packetized_stream_bytes, *written);
    EXPECT_GT(snapshot->pacing_quantum_bytes, 0u);

    // The real table answers the admission step's question.
    EXPECT_EQ(conn.streams().unblock_for_admission(*id), std::optional<bool>(true));
    EXPECT_EQ(conn.streams().unblock_for_admission(StreamId{4000}), std::nullopt);

    // Bytes accepted but never sent are written off by the close step.
    const auto more = conn.streams().write(*id, data, true);
    ASSERT_TRUE(more);
    EXPECT_EQ(hooks.admission().account(), *more);
    conn.close_quic_connection(pair.now, VarInt::from_u32(0), SharedBytes{});
    EXPECT_TRUE(hooks.admission().closed());
    EXPECT_EQ(hooks.admission().account(), 0u);
    EXPECT_TRUE(conn.streams().blocked_writers().queue_empty());
}

TEST(AdmissionInterop, TransmitPollsReachTheCompletionRegistration) {
    test::InteropPair pair;
    ASSERT_TRUE(pair.server) << pair.error;
    ASSERT_TRUE(pair.complete_handshake());
    QuicConnection& conn = *pair.client;
    EngineStreamHooks& hooks = conn.stream_hooks();
    const auto id = conn.streams().open(Dir::Bi, true);
    ASSERT_TRUE(id);
    const std::vector<std::uint8_t> data(2000, 0x11);
    ASSERT_TRUE(conn.streams().write(*id, data, true));
    ASSERT_TRUE(conn.streams().finish(*id));
    // Registered at a time later than the link's clock: the next transmit
    // poll sees the clock go backwards.
    ASSERT_TRUE(register_quic_stream_completion(conn, hooks, *id, pair.now + Duration::from_millis(500)));
    EXPECT_TRUE(hooks.completion().observes(*id));
    EXPECT_FALSE(hooks.completion().record().clock_reversed);
    pair.step();
    EXPECT_TRUE(hooks.completion().record().clock_reversed);
}

}  // namespace
}  // namespace korvane::quic
