// A whole handshake against an independent QUIC server (libngtcp2 with
// GnuTLS), both driven in memory on one manual clock.
#include <gtest/gtest.h>

#include "packet/packet_header.hpp"
#include "support/connection_fixture.hpp"
#include "support/ngtcp2_server.hpp"
#include "tls/client_crypto_config.hpp"

namespace korvane::quic {
namespace {

using test::kStart;

std::uint64_t nanos(Instant t) { return t.since_origin().as_nanos_saturating(); }

std::unique_ptr<QuicConnection> client_with_gnutls()
{
    TlsSessionSettings settings;
    settings.alpn_protocols = {"pirvola-session-v2"};
    settings.credentials = std::make_shared<TlsCredentials>();
    settings.verifier = accept_any_certificate();
    auto config = new_quic_client_crypto_config(settings);
    EXPECT_TRUE(config);
    TransportParameters local;
    local.initial_src_cid = test::cid(0x1c);
    local.initial_max_data = VarInt::from_u32(1 << 20);
    local.initial_max_stream_data_bidi_local = VarInt::from_u32(1 << 18);
    local.initial_max_streams_bidi = VarInt::from_u32(8);
    auto session = (*config)->start_client_session(1, "relay", local);
    EXPECT_TRUE(session);
    auto params = test::connection_params(default_transport_configuration());
    params.tls = std::move(*session);
    return std::make_unique<QuicConnection>(std::move(params));
}

void deliver(QuicConnection& conn, const std::vector<std::uint8_t>& datagram, Instant now)
{
    auto decoded = decode_packet_header(PacketBytes(datagram), 8, kSupportedVersions, false);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    conn.handle_connection_event(DatagramReceived{now, conn.path().remote, std::nullopt, std::move(decoded->first),
                                                  std::move(decoded->second)});
}

// Everything the client has to send, one datagram at a time.
std::vector<std::vector<std::uint8_t>> client_datagrams(QuicConnection& conn, Instant now)
{
    std::vector<std::vector<std::uint8_t>> out;
    for (;;) {
        OutputBuffer buf;
        const auto t = conn.poll_transmit_packets(now, 10, buf);
        if (!t) {
            return out;
        }
        const std::size_t segment = t->segment_size.value_or(t->size);
        for (std::size_t at = 0; at < t->size; at += segment) {
            const std::size_t len = std::min(segment, t->size - at);
            out.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(at),
                             buf.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
    }
}

TEST(Ngtcp2Interop, HandshakeCompletesIsConfirmedAndDropsHandshakeKeys)
{
    auto conn = client_with_gnutls();
    Instant now = kStart;
    auto first = client_datagrams(*conn, now);
    ASSERT_FALSE(first.empty());
    std::string error;
    auto server = test::Ngtcp2Server::accept(first.front(), nanos(now), test::Ngtcp2ServerOptions{}, error);
    ASSERT_TRUE(server) << error;
    for (std::size_t i = 1; i < first.size(); ++i) {
        ASSERT_EQ(server->receive(first[i], nanos(now)), 0);
    }

    bool complete_event = false;
    for (int round = 0; round < 20 && !(conn->handshake_confirmed() && server->handshake_completed()); ++round) {
        now += Duration::from_millis(1);
        while (auto datagram = server->send(nanos(now))) {
            deliver(*conn, *datagram, now);
        }
        while (auto event = conn->poll_application_event()) {
            complete_event = complete_event || std::holds_alternative<HandshakeComplete>(*event);
        }
        for (const auto& datagram : client_datagrams(*conn, now)) {
            ASSERT_EQ(server->receive(datagram, nanos(now)), 0);
        }
    }
    EXPECT_TRUE(server->handshake_completed());
    EXPECT_TRUE(conn->is_established());
    EXPECT_TRUE(complete_event);
    EXPECT_TRUE(conn->handshake_confirmed());
    EXPECT_FALSE(conn->space(PacketNumberSpace::Initial).keys.has_value());
    EXPECT_FALSE(conn->space(PacketNumberSpace::Handshake).keys.has_value());
    ASSERT_TRUE(conn->peer_params());
    EXPECT_EQ(conn->peer_params()->initial_src_cid, ConnectionId(server->scid()));
    EXPECT_EQ(conn->remote_ids().active_remote_id(), ConnectionId(server->scid()));
    EXPECT_FALSE(conn->error()) << conn->error()->to_string();
}

}  // namespace
}  // namespace korvane::quic
