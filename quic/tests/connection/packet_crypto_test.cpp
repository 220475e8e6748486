#include <gtest/gtest.h>

#include <algorithm>

#include "quic/protection/key_schedule.hpp"
#include "support/capture_trace.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using test::kStart;
using test::secret;

// A client and a server connection that share Initial and 1-RTT keys, so
// that packets the server builds must open at the client.
class PacketCrypto : public ::testing::Test {
protected:
    PacketCrypto() {
        client = test::client_connection();
        ServerSideData side;
        side.address_validated = true;
        server = std::make_unique<QuicConnection>(test::connection_params(default_transport_configuration(), side));
        const auto a = secret(0xa1);
        const auto b = secret(0xb2);
        test::install_one_rtt_secrets(*client, a, b);
        test::install_one_rtt_secrets(*server, b, a);
    }

    // One packet from the server holding a PING.
    OutputBuffer server_packet(PacketNumberSpace space) {
        OutputBuffer buf;
        auto builder = server->begin_packet(kStart, space, test::cid(0x1c), buf, 1200, 0, true);
        EXPECT_TRUE(builder);
        buf.push_back(0x01);
        server->finish_packet(*builder, buf);
        return buf;
    }

    std::optional<HeaderStripOutcome> strip(const OutputBuffer& datagram) {
        auto decoded = decode_packet_header(PacketBytes(datagram), 8, kSupportedVersions, false);
        EXPECT_TRUE(decoded);
        return client->strip_header_protection(std::move(decoded->first));
    }

    std::unique_ptr<QuicConnection> client;
    std::unique_ptr<QuicConnection> server;
};

TEST_F(PacketCrypto, PeerPacketsOpenAndTamperedOnesAreRejected) {
    for (const auto space : {PacketNumberSpace::Initial, PacketNumberSpace::Data}) {
        for (int i = 0; i < 3; ++i) {
            auto stripped = strip(server_packet(space));
            ASSERT_TRUE(stripped && stripped->packet);
            EXPECT_FALSE(stripped->reset_token_matched);
            auto outcome = client->open_packet_payload(*stripped->packet);
            ASSERT_TRUE(std::holds_alternative<PayloadOpened>(outcome)) << space_name(space);
            const auto& opened = std::get<PayloadOpened>(outcome);
            EXPECT_FALSE(opened.peer_key_update);
            EXPECT_EQ(stripped->packet->payload.span()[0], 0x01);
            // Received packets move the expected number along.
            client->note_authenticated_packet(kStart, space, std::nullopt, opened.packet_number, false,
                                              space == PacketNumberSpace::Data);
        }
    }
    auto tampered = server_packet(PacketNumberSpace::Initial);
    tampered[tampered.size() - 20] ^= 0x01;
    auto stripped = strip(tampered);
    ASSERT_TRUE(stripped && stripped->packet);
    EXPECT_TRUE(std::holds_alternative<PayloadRejected>(client->open_packet_payload(*stripped->packet)));
}

TEST_F(PacketCrypto, PacketsOfSpacesWithoutKeysAreDropped) {
    test::CaptureTrace trace;
    server->space(PacketNumberSpace::Handshake).keys =
        keys_from_secrets(AeadAlgorithm::Aes128Gcm, secret(1), secret(2));
    const auto packet = server_packet(PacketNumberSpace::Handshake);
    EXPECT_FALSE(strip(packet));
    const auto messages = trace.messages();
    EXPECT_NE(std::ranges::find(messages,
                                "discarding unexpected Handshake packet (" + std::to_string(packet.size()) + " bytes)"),
              messages.end());
}

TEST_F(PacketCrypto, StatelessResetIsRecognisedByItsLastSixteenBytes) {
    OutputBuffer datagram(40, 0x5a);
    datagram[0] = 0x45;  // a short header
    ResetToken token;
    std::copy(datagram.end() - 16, datagram.end(), token.bytes.begin());
    client->set_peer_reset_token(token);
    auto stripped = strip(datagram);
    ASSERT_TRUE(stripped);
    EXPECT_TRUE(stripped->reset_token_matched);

    token.bytes[15] ^= 0x80;
    client->set_peer_reset_token(token);
    auto other = strip(datagram);
    EXPECT_FALSE(other && other->reset_token_matched);
}

TEST_F(PacketCrypto, PeerKeyUpdateOpensWithTheNextKeys) {
    server->set_state(Established{});
    server->set_handshake_confirmed();
    auto before = strip(server_packet(PacketNumberSpace::Data));
    ASSERT_TRUE(before && before->packet);
    const auto first = client->open_packet_payload(*before->packet);
    ASSERT_TRUE(std::holds_alternative<PayloadOpened>(first));
    client->note_authenticated_packet(kStart, PacketNumberSpace::Data, std::nullopt,
                                      std::get<PayloadOpened>(first).packet_number, false, true);

    server->request_key_update();
    ASSERT_TRUE(server->one_rtt_keys()->key_phase());
    auto after = strip(server_packet(PacketNumberSpace::Data));
    ASSERT_TRUE(after && after->packet);
    const auto outcome = client->open_packet_payload(*after->packet);
    ASSERT_TRUE(std::holds_alternative<PayloadOpened>(outcome));
    EXPECT_TRUE(std::get<PayloadOpened>(outcome).peer_key_update);
}

}  // namespace
}  // namespace korvane::quic
