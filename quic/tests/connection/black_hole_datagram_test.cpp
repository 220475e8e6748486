// A black hole found by loss detection lowers the MTU; queued datagrams
// that no longer fit a packet are dropped with it.
#include <gtest/gtest.h>

#include "quic/connection/quic_connection.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

TEST(BlackHoleDatagrams, DatagramsAtOrAboveTheNewPayloadLimitAreDropped) {
    auto conn = test::client_connection();
    conn->set_peer_max_datagram_frame_size(65'535);
    const auto limit = conn->max_datagram_payload();
    ASSERT_TRUE(limit);
    conn->datagrams().queue_outgoing(SharedBytes::from_vector(std::vector<std::uint8_t>(*limit, 0xaa)));
    conn->datagrams().queue_outgoing(SharedBytes::from_vector(std::vector<std::uint8_t>(10, 0xbb)));
    conn->datagrams().queue_outgoing(SharedBytes::from_vector(std::vector<std::uint8_t>(*limit - 1, 0xcc)));

    // Four separate losses of full-size packets: four suspicious bursts.
    SpaceState& data = conn->space(PacketNumberSpace::Data);
    const std::uint16_t full = static_cast<std::uint16_t>(conn->path().mtu());
    for (const std::uint64_t number : {0u, 2u, 4u, 6u}) {
        SentPacketRecord record = test::sent_packet(test::kStart, true, full);
        conn->path().in_flight.insert(record);
        ++data.ack_eliciting_in_flight;
        data.sent_packets.emplace(number, std::move(record));
    }
    data.largest_acked = 20;
    conn->detect_lost_packets(test::kStart + Duration::from_secs(10), PacketNumberSpace::Data, true);

    EXPECT_EQ(conn->connection_stats_snapshot().path.black_holes_detected, 1u);
    ASSERT_EQ(conn->datagrams().outgoing().size(), 2u);
    EXPECT_EQ(conn->datagrams().outgoing()[0].size(), 10u);
    EXPECT_EQ(conn->datagrams().outgoing()[1].size(), *limit - 1);
}

}  // namespace
}  // namespace korvane::quic
