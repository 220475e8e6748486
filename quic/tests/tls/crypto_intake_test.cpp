/*
 * Drives read_crypto_frame with CRYPTO frames cut from a real client and server TLS session. Bytes
 * produced by one session are wrapped at chosen offsets, pass through a ReassemblyBuffer kept per
 * receiver and packet number space, and reach the other session once they are contiguous. The
 * checks cover shuffled and repeated frames, data at a level already left, the buffer limit,
 * malformed TLS input and the trace events emitted on the way.
 */
#include <gtest/gtest.h>

#include "quic/tls/client_crypto_config.hpp"
#include "quic/tls/crypto_intake.hpp"
#include "support/capture_trace.hpp"
#include "support/tls_peer.hpp"

namespace korvane::quic {
namespace {

constexpr std::size_t kCryptoBuffer = 16 * 1024;

// Takes the half-open range [from, to) of the stream and uses from as the frame offset, so the
// slices of one buffer keep their true stream positions. Needs from <= to <= bytes.size().
Crypto frame_of(const OutputBuffer& bytes, std::size_t from, std::size_t to) {
    return Crypto{from, SharedBytes::copy_of(std::span(bytes).subspan(from, to - from))};
}

struct Peers {
    std::unique_ptr<TlsSession> client;
    std::unique_ptr<TlsSession> server;
};

// Builds a fresh pair of sessions that have exchanged nothing yet. Both sides name the same
// application protocol and the client accepts any certificate, so the handshake can proceed with
// the self-signed one.
Peers make_peers() {
    // Generated on the first call and shared by the later ones; the sessions themselves are new
    // each time.
    static const auto credentials = test::self_signed_credentials("relay");
    TlsSessionSettings client_settings;
    client_settings.alpn_protocols = {"pirvola-session-v2"};
    client_settings.credentials = std::make_shared<TlsCredentials>();
    client_settings.verifier = accept_any_certificate();
    TransportParameters client_params;
    client_params.initial_src_cid = ConnectionId(std::vector<std::uint8_t>{1, 2, 3, 4});
    auto config = new_quic_client_crypto_config(client_settings);
    TlsSessionSettings server_settings;
    server_settings.alpn_protocols = {"pirvola-session-v2"};
    server_settings.credentials = credentials;
    TransportParameters server_params;
    server_params.initial_src_cid = ConnectionId(std::vector<std::uint8_t>{5, 6, 7, 8});
    server_params.original_dst_cid = ConnectionId(std::vector<std::uint8_t>{9, 9, 9, 9});
    return Peers{std::move(*(*config)->start_client_session(1, "relay", client_params)),
                 new_gnutls_session(EndpointSide::Server, QuicFlavour::V1, server_settings, "", server_params)};
}

TEST(CryptoIntake, OutOfOrderFramesReachTlsInOrder) {
    Peers p = make_peers();
    ReassemblyBuffer server_initial, client_initial, client_handshake;

    OutputBuffer hello;
    // The call appends the ClientHello to the buffer and returns no keys, since the client cannot
    // derive any before the server answers.
    ASSERT_FALSE(p.client->produce_handshake_bytes(hello));
    ASSERT_GT(hello.size(), 100u);
    const std::size_t half = hello.size() / 2;
    // The second half first: nothing can be fed yet.
    auto r = read_crypto_frame(PacketNumberSpace::Initial, frame_of(hello, half, hello.size()), std::nullopt,
                               server_initial, kCryptoBuffer, *p.server, 1200);
    ASSERT_TRUE(r);
    // Bytes from half onwards are buffered, but offset 0 is missing, so the read position must not
    // move. Once the first half arrives, both halves are read and the position jumps to the full
    // length.
    EXPECT_EQ(server_initial.bytes_read(), 0u);
    r = read_crypto_frame(PacketNumberSpace::Initial, frame_of(hello, 0, half), std::nullopt, server_initial,
                          kCryptoBuffer, *p.server, 1200);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(server_initial.bytes_read(), hello.size());

    OutputBuffer server_hello, server_flight;
    // Output is fetched level by level. This call fills in the ServerHello and returns the
    // Handshake keys, which mark the switch; the next call writes the Handshake-level flight to a
    // separate buffer. The two must stay apart, because each level is its own stream starting at
    // offset 0.
    auto keys = p.server->produce_handshake_bytes(server_hello);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->level, EncryptionLevel::Handshake);
    EXPECT_FALSE(p.server->produce_handshake_bytes(server_flight));
    // Makes each of the three slices below at least 100 bytes long, so none is empty.
    ASSERT_GT(server_flight.size(), 300u);

    r = read_crypto_frame(PacketNumberSpace::Initial, frame_of(server_hello, 0, server_hello.size()), std::nullopt,
                          client_initial, kCryptoBuffer, *p.client, 1200);
    ASSERT_TRUE(r) << r.error().to_string();
    OutputBuffer none;
    ASSERT_TRUE(p.client->produce_handshake_bytes(none));  // the client's Handshake keys

    // The server's flight in three frames, shuffled, one of them twice.
    const std::size_t a = server_flight.size() / 3, b = 2 * server_flight.size() / 3;
    // Before the handshake completes, with Handshake as the highest space, CRYPTO data is expected
    // in the Handshake space. The Initial frames above passed nullopt because no such keys were in
    // play yet.
    const auto expected = expected_crypto_space(false, PacketNumberSpace::Handshake);
    // The result is collected over all four frames, since the test only requires that some frame
    // reports handshake data, not which one.
    bool data_available = false;
    // For a 900-byte flight the frames are [600, 900), [300, 600) twice and [0, 300). The first
    // three leave a gap at the start, so only the last one lets the whole flight through.
    for (auto [from, to] :
         {std::pair{b, server_flight.size()}, std::pair{a, b}, std::pair{a, b}, std::pair{std::size_t{0}, a}}) {
        r = read_crypto_frame(PacketNumberSpace::Handshake, frame_of(server_flight, from, to), expected,
                              client_handshake, kCryptoBuffer, *p.client, 1200);
        ASSERT_TRUE(r) << r.error().to_string();
        data_available = data_available || *r;
    }
    EXPECT_TRUE(data_available);
    // Equality also shows that the repeated middle slice was counted once.
    EXPECT_EQ(client_handshake.bytes_read(), server_flight.size());

    // Old Initial bytes again are fine; new ones at a level left behind are not.
    r = read_crypto_frame(PacketNumberSpace::Initial, frame_of(server_hello, 0, server_hello.size()), expected,
                          client_initial, kCryptoBuffer, *p.client, 1200);
    EXPECT_TRUE(r);
    const OutputBuffer extra{1, 2, 3};
    // Created only now, so that the single event expected below belongs to the rejected frame and
    // not to the handshake before it.
    test::CaptureTrace trace;
    // The offset is the first one past the Initial bytes already read. That makes the data new,
    // unlike the repeat above, whose end does not pass the read position.
    r = read_crypto_frame(PacketNumberSpace::Initial, Crypto{server_hello.size(), SharedBytes::copy_of(extra)},
                          expected, client_initial, kCryptoBuffer, *p.client, 1200);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "detected an error with protocol compliance that was not covered by more specific error codes: "
              "new data at unexpected encryption level");
    ASSERT_EQ(trace.events.size(), 1u);
    EXPECT_EQ(trace.events[0].level, TraceLevel::Warn);
    EXPECT_EQ(trace.events[0].target, "vaskel_proto::connection");
    EXPECT_EQ(trace.events[0].message, "received new Initial CRYPTO data when expecting Handshake");
}

TEST(CryptoIntake, TracesEachChunkHandedToTls) {
    Peers p = make_peers();
    ReassemblyBuffer server_initial;
    OutputBuffer hello;
    ASSERT_FALSE(p.client->produce_handshake_bytes(hello));

    test::CaptureTrace trace;
    auto r = read_crypto_frame(PacketNumberSpace::Initial, frame_of(hello, 0, hello.size()), std::nullopt,
                               server_initial, kCryptoBuffer, *p.server, 1200);
    ASSERT_TRUE(r) << r.error().to_string();
    // The ClientHello arrives whole in one frame on an empty buffer, so it is handed over as one
    // chunk and the message carries its full length.
    const std::string consumed = "consumed " + std::to_string(hello.size()) + " CRYPTO bytes";
    bool seen = false;
    // Searches for the message instead of comparing the whole list, so other events may be traced
    // alongside it.
    for (const auto& event : trace.events) {
        seen = seen || (event.message == consumed && event.level == TraceLevel::Trace);
    }
    EXPECT_TRUE(seen);
}

TEST(CryptoIntake, BoundsAndErrors) {
    // The three answers: no expectation while still in Initial, the Handshake space during the
    // handshake, and the Data space once it is complete, even if Handshake is passed as the
    // highest space.
    EXPECT_EQ(expected_crypto_space(false, PacketNumberSpace::Initial), std::nullopt);
    EXPECT_EQ(expected_crypto_space(false, PacketNumberSpace::Handshake), PacketNumberSpace::Handshake);
    EXPECT_EQ(expected_crypto_space(true, PacketNumberSpace::Handshake), PacketNumberSpace::Data);

    Peers p = make_peers();
    ReassemblyBuffer buffer;
    const OutputBuffer ten(10, 0x16);
    // Offset 16374 plus 10 bytes ends at 16384, the limit itself, with nothing read so far. Byte 0
    // is missing, so nothing is passed to the server session, which can be used again below.
    auto r = read_crypto_frame(PacketNumberSpace::Initial, Crypto{kCryptoBuffer - 10, SharedBytes::copy_of(ten)},
                               std::nullopt, buffer, kCryptoBuffer, *p.server, 1200);
    EXPECT_TRUE(r);  // exactly the buffer size ahead
    // One byte further, 16375 + 10 = 16385, is over the limit and must be refused.
    r = read_crypto_frame(PacketNumberSpace::Initial, Crypto{kCryptoBuffer - 9, SharedBytes::copy_of(ten)},
                          std::nullopt, buffer, kCryptoBuffer, *p.server, 1200);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, TransportErrorCode::CRYPTO_BUFFER_EXCEEDED);
    EXPECT_TRUE(r.error().reason.empty());

    // Garbage handshake bytes become a TLS alert.
    ReassemblyBuffer fresh;
    // A complete message by its own header: type 1 (ClientHello), a three-byte length of 2, then
    // two body bytes. Since the length is satisfied, TLS must judge it now and cannot wait for
    // more input.
    const OutputBuffer garbage{0x01, 0x00, 0x00, 0x02, 0xff, 0xff};
    r = read_crypto_frame(PacketNumberSpace::Initial, Crypto{0, SharedBytes::copy_of(garbage)}, std::nullopt, fresh,
                          kCryptoBuffer, *p.server, 1200);
    ASSERT_FALSE(r);
    // Only the crypto error range is required, not a particular alert.
    EXPECT_TRUE(r.error().code.is_crypto()) << r.error().to_string();
}

}  // namespace
}  // namespace korvane::quic
