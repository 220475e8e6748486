// What counts as something to send for the pacing refresh once the Data
// space has keys: a queued datagram only when it fits a 1-RTT packet, and a
// PATH_RESPONSE only when it is owed to another address.
#include <gtest/gtest.h>

#include "quic/connection/quic_connection.hpp"
#include "quic/protection/key_schedule.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

std::unique_ptr<QuicConnection> keyed_client() {
    auto conn = test::client_connection();
    conn->drop_packet_space_keys(test::kStart, PacketNumberSpace::Initial);
    conn->space(PacketNumberSpace::Data).keys =
        derive_initial_keys(QuicFlavour::V1, test::cid(1), EndpointSide::Client);
    return conn;
}

TEST(SendReadiness, AQueuedDatagramCountsOnlyWhenItFitsAOneRttPacket) {
    // MTU 1200 less a 16-byte tag, the 8-byte remote id, the first byte and
    // a 1-byte packet number leaves 1174 bytes: a DATAGRAM frame with a
    // 2-byte length takes up to 1171 bytes of payload.
    for (const auto& [length, counts] : {std::pair{std::size_t{1171}, true}, std::pair{std::size_t{1172}, false}}) {
        auto conn = keyed_client();
        ASSERT_EQ(conn->path().mtu(), 1200);
        EXPECT_FALSE(conn->has_data_to_send());
        conn->datagrams().queue_outgoing(SharedBytes::from_vector(std::vector<std::uint8_t>(length, 0x11)));
        EXPECT_EQ(conn->has_data_to_send(), counts) << length;
    }
}

TEST(SendReadiness, APathResponseCountsWhenOwedToAnotherAddress) {
    auto on_path = keyed_client();
    on_path->path_responses().queue_path_response(1, 7, on_path->path().remote);
    EXPECT_FALSE(on_path->has_data_to_send());

    auto off_path = keyed_client();
    off_path->path_responses().queue_path_response(1, 7,
                                                   asio::ip::udp::endpoint(asio::ip::make_address("10.1.1.1"), 9));
    EXPECT_TRUE(off_path->has_data_to_send());
}

}  // namespace
}  // namespace korvane::quic
