// The QUIC TLS adapter in an in-memory handshake against a GnuTLS server
// session wired with the same hooks.
#include <gtest/gtest.h>

#include <algorithm>

#include "quic/tls/client_crypto_config.hpp"
#include "support/hex.hpp"
#include "support/tls_peer.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;

// The connection id differs from both server ids, so a mix-up of the two directions would show
// when the server's view is checked.
TransportParameters client_params() {
    TransportParameters p;
    p.initial_src_cid = ConnectionId(from_hex("c1c1c1c1"));
    p.initial_max_data = VarInt::from_u32(1 << 20);
    return p;
}

// original_dst_cid is a parameter that only a server may send. It and the stream limit of 9 are
// read back on the client after the handshake.
TransportParameters server_params() {
    TransportParameters p;
    p.initial_src_cid = ConnectionId(from_hex("5e5e5e5e"));
    p.original_dst_cid = ConnectionId(from_hex("0d0d0d0d0d0d0d0d"));
    p.initial_max_streams_bidi = VarInt::from_u32(9);
    return p;
}

// The defaults give a handshake that succeeds, and each test changes just the field it is about.
// The protocol lists share one entry, which is not the client's first offer, so agreement depends
// on a real match and not on position.
struct PeerSetup {
    std::vector<std::string> client_alpn{"pirvola-session-batch-v1", "pirvola-session-v2", "hq-29"};
    std::vector<std::string> server_alpn{"pirvola-session-v2"};
    std::vector<CipherSuite> server_suites{CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384,
                                           CipherSuite::ChaCha20Poly1305Sha256};
    CertificateVerifier verifier = accept_any_certificate();
};

test::HandshakeSide named_side(std::string name) {
    test::HandshakeSide side;
    side.name = std::move(name);
    return side;
}

// Holds what a test inspects after the exchange: each side's session, keys and error, and one
// event list written for both sides, so the order between them can be checked.
struct Handshake {
    test::HandshakeSide client = named_side("client");
    test::HandshakeSide server = named_side("server");
    std::vector<std::string> events;
};

// Creates both sessions, then lets run_handshake carry bytes between them. A failed handshake is
// not a test failure here: the error is left in the side that hit it, for the caller to check. The
// tamper hook receives the bytes in transit by reference and may alter them.
std::unique_ptr<Handshake> handshake(const PeerSetup& setup, const test::Tamper& tamper = {}) {
    // Made once and reused by every handshake in this program run.
    static const auto credentials = test::self_signed_credentials("relay");
    auto h = std::make_unique<Handshake>();
    TlsSessionSettings client_settings;
    client_settings.alpn_protocols = setup.client_alpn;
    client_settings.credentials = std::make_shared<TlsCredentials>();
    client_settings.verifier = setup.verifier;
    auto config = new_quic_client_crypto_config(client_settings);
    auto session = (*config)->start_client_session(1, "relay", client_params());
    EXPECT_TRUE(session);
    h->client.session = std::move(*session);

    TlsSessionSettings server_settings;
    server_settings.alpn_protocols = setup.server_alpn;
    server_settings.cipher_suites = setup.server_suites;
    server_settings.credentials = credentials;
    h->server.session = new_gnutls_session(EndpointSide::Server, QuicFlavour::V1, server_settings, "", server_params());
    test::run_handshake(h->client, h->server, h->events, tamper);
    return h;
}

// Label, context and output length are fixed here because all of them feed the derivation; both
// ends must use the same ones for their results to match.
std::vector<std::uint8_t> exporter(const TlsSession& s) {
    std::vector<std::uint8_t> out(32);
    const std::string_view label = "EXPORTER-pirvola-channel";
    const std::uint8_t context[] = {1, 2, 3};
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(s.export_keying_material(
        out, std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), context));
    return out;
}

// Seals with `sender`, opens with `receiver`.
bool keys_agree(const PacketKey& sender, const PacketKey& receiver) {
    // Five header bytes followed by the five payload bytes of "hello".
    auto packet = from_hex(
        "4000010203"
        "68656c6c6f");
    // Room for the 16-byte authentication tag, which all three suites use. The packet is then 5 +
    // 5 + 16 = 26 bytes and is sealed in place.
    packet.resize(packet.size() + 16);
    sender.encrypt_packet(7, packet, 5);
    // The 21 bytes after the header are ciphertext and tag. Opening must use the same packet
    // number and the unchanged header, as both are covered by the seal, and must shrink the
    // payload back to 5 bytes.
    PacketBytes payload(std::vector<std::uint8_t>(packet.begin() + 5, packet.end()));
    return receiver.decrypt_packet(7, std::span(packet).first(5), payload).has_value() && payload.size() == 5;
}

TEST(TlsSession, HandshakeInMemory) {
    for (CipherSuite suite :
         {CipherSuite::Aes128GcmSha256, CipherSuite::ChaCha20Poly1305Sha256, CipherSuite::Aes256GcmSha384}) {
        PeerSetup setup;
        // With a single suite on the server, negotiation can only end in that one, so each round
        // really tests the suite it names.
        setup.server_suites = {suite};
        auto h = handshake(setup);
        ASSERT_FALSE(h->client.error) << h->client.error->to_string();
        ASSERT_FALSE(h->server.error) << h->server.error->to_string();
        EXPECT_FALSE(h->client.session->handshake_in_progress());
        EXPECT_FALSE(h->server.session->handshake_in_progress());

        // Each side's bytes leave at the level they belong to, and keys move
        // on only after every byte of the level below is out.
        const std::vector<std::string> expected{
            "client sends Initial",  "server sends Initial",   "server keys Handshake",   "server sends Handshake",
            "client keys Handshake", "client sends Handshake", "client keys Application", "server keys Application"};
        EXPECT_EQ(h->events, expected);

        // Transport parameters crossed both ways.
        auto at_client = h->client.session->peer_transport_parameters();
        ASSERT_TRUE(at_client && *at_client);
        EXPECT_EQ((*at_client)->initial_max_streams_bidi.value(), 9u);
        EXPECT_EQ((*at_client)->original_dst_cid, ConnectionId(from_hex("0d0d0d0d0d0d0d0d")));
        auto at_server = h->server.session->peer_transport_parameters();
        ASSERT_TRUE(at_server && *at_server);
        EXPECT_EQ((*at_server)->initial_src_cid, ConnectionId(from_hex("c1c1c1c1")));

        // The negotiated protocol, reported once.
        EXPECT_EQ(h->client.data_reports, 1);
        // The client offered three protocols; the result must be the one the server also has.
        const auto data = h->client.session->negotiated_handshake_data();
        ASSERT_TRUE(data && data->protocol);
        EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "pirvola-session-v2");
        EXPECT_EQ(h->server.session->negotiated_handshake_data()->server_name, "relay");

        // Both ends export the same keying material.
        EXPECT_EQ(exporter(*h->client.session), exporter(*h->server.session));

        // The keys of each level and of the next 1-RTT phase pair up.
        EXPECT_TRUE(keys_agree(*h->client.handshake_keys->packet.local, *h->server.handshake_keys->packet.remote));
        EXPECT_TRUE(keys_agree(*h->server.one_rtt_keys->packet.local, *h->client.one_rtt_keys->packet.remote));
        // The counter-check: the two directions use different keys, so a client's own packet must
        // not open with its receive key. It also shows that keys_agree can say no.
        EXPECT_FALSE(keys_agree(*h->client.one_rtt_keys->packet.local, *h->client.one_rtt_keys->packet.remote));
        // Both sides are advanced exactly once, so that the pairs compared next belong to the same
        // phase.
        auto client_next = h->client.session->next_phase_packet_keys();
        auto server_next = h->server.session->next_phase_packet_keys();
        ASSERT_TRUE(client_next && server_next);
        EXPECT_TRUE(keys_agree(*client_next->local, *server_next->remote));
        // A packet sealed in the next phase must not open with the current phase's key, or the
        // update would have changed nothing.
        EXPECT_FALSE(keys_agree(*client_next->local, *h->server.one_rtt_keys->packet.remote));

        EXPECT_TRUE(h->client.session->peer_certificate_chain().has_value());
        EXPECT_EQ(h->client.session->zero_rtt_accepted(), false);
        EXPECT_FALSE(h->client.session->zero_rtt_keys());
    }
}

TEST(TlsSession, ApplicationProtocolMustBeAgreed) {
    PeerSetup mismatch;
    // The server finds no match among the client's offers, so the error arises on its side. QUIC
    // reports a TLS alert as 0x100 plus the alert number, and 0x78 is no_application_protocol.
    mismatch.server_alpn = {"h3"};
    auto h = handshake(mismatch);
    ASSERT_TRUE(h->server.error);
    EXPECT_EQ(h->server.error->code, TransportErrorCode(0x178));

    PeerSetup missing;
    // With an empty list the server has no protocol to select, so here the error is expected on
    // the client, with the same code.
    missing.server_alpn = {};
    h = handshake(missing);
    ASSERT_TRUE(h->client.error);
    EXPECT_EQ(h->client.error->code, TransportErrorCode(0x178));
}

TEST(TlsSession, PeerKeyUpdateIsAConnectionError) {
    auto h = handshake(PeerSetup{});
    ASSERT_FALSE(h->client.error);
    // Type 0x18, length 1, body 0. QUIC changes keys through its own packet header bit and forbids
    // this TLS message, so even a well-formed one must fail with unexpected_message, alert 10,
    // hence 0x10a.
    const auto key_update = from_hex("1800000100");  // KeyUpdate, update_not_requested
    auto fed = h->client.session->feed_handshake_bytes(EncryptionLevel::Application, key_update);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().code, TransportErrorCode(0x10a));
    // The session stays failed.
    EXPECT_FALSE(h->client.session->feed_handshake_bytes(EncryptionLevel::Application, {}));
}

TEST(TlsSession, CorruptedServerFinishedFails) {
    // Limits the change to one chunk and records that it happened, so the test cannot pass on a
    // handshake that was never altered.
    bool tampered = false;
    auto h = handshake(PeerSetup{},
                       [&tampered](const std::string& side, EncryptionLevel level, std::vector<std::uint8_t>& bytes) {
                           if (side == "server" && level == EncryptionLevel::Handshake && !tampered) {
                               bytes.back() ^= 0x01;  // last byte of the server's Finished
                               tampered = true;
                           }
                       });
    ASSERT_TRUE(tampered);
    ASSERT_TRUE(h->client.error);
    // decrypt_error: the Finished MAC does not verify.
    EXPECT_EQ(h->client.error->code, TransportErrorCode(0x133)) << h->client.error->to_string();
    // The application keys must not be handed out on the strength of a flight that failed to
    // verify.
    EXPECT_FALSE(h->client.one_rtt_keys);
}

TEST(TlsSession, CertificateVerifierDecides) {
    PeerSetup refusing;
    std::string seen_name;
    // Returns false for any non-empty chain, so the server's certificate is refused, while the
    // name passed in is kept for the check below. An empty chain would be accepted and the test
    // would then fail.
    refusing.verifier = [&seen_name](const std::vector<std::vector<std::uint8_t>>& chain, std::string_view name) {
        seen_name = name;
        return chain.empty();
    };
    auto h = handshake(refusing);
    EXPECT_EQ(seen_name, "relay");
    ASSERT_TRUE(h->client.error);
    EXPECT_TRUE(h->client.error->code.is_crypto());
}

TEST(TlsSession, ConfigurationAndStartErrors) {
    TlsSessionSettings settings;
    settings.credentials = std::make_shared<TlsCredentials>();
    settings.verifier = accept_any_certificate();
    // ChaCha20 alone is refused, while AES-128-GCM alone is accepted a few lines down. QUIC
    // protects Initial packets with AES-128-GCM whatever suite is negotiated later.
    settings.cipher_suites = {CipherSuite::ChaCha20Poly1305Sha256};
    EXPECT_FALSE(new_quic_client_crypto_config(settings));
    settings.cipher_suites = {CipherSuite::Aes128GcmSha256};
    auto config = new_quic_client_crypto_config(settings);
    ASSERT_TRUE(config);

    // Draft versions are 0xff000000 plus the draft number: 0x1c is draft 28, which is refused, and
    // 0x1d below is draft 29, which is accepted.
    auto unsupported = (*config)->start_client_session(0xff00001c, "relay", client_params());
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().to_string(), "unsupported QUIC version");
    // The display form ends right after the colon because the name is empty; the debug form makes
    // the emptiness visible with quotes.
    auto empty_name = (*config)->start_client_session(1, "", client_params());
    ASSERT_FALSE(empty_name);
    EXPECT_EQ(empty_name.error().to_string(), "invalid server name: ");
    EXPECT_EQ(empty_name.error().debug_form(), "InvalidServerName(\"\")");
    EXPECT_TRUE((*config)->start_client_session(0xff00001d, "192.0.2.1", client_params()));

    // Accepted forms include bare IPv6 and IPv4 literals, an underscore and a trailing dot.
    for (std::string_view ok : {"relay", "relay-1.example.org", "::1", "10.0.0.1", "a_b.example."}) {
        EXPECT_TRUE(valid_server_name(ok)) << ok;
    }
    // The last entry gives its length explicitly. Built from the literal alone, the view would
    // stop at the NUL and hold just "x", a valid name.
    for (std::string_view bad : {std::string_view(""), std::string_view("-relay"), std::string_view("re lay"),
                                 std::string_view("relay..org"), std::string_view("x\0y", 3)}) {
        EXPECT_FALSE(valid_server_name(bad)) << bad;
    }

    // This session never exchanges a byte, so the queries below show what a caller gets before the
    // handshake has got anywhere.
    auto session = (*config)->start_client_session(1, "relay", client_params());
    std::vector<std::uint8_t> empty;
    auto exported = (*session)->export_keying_material(empty, {}, {});
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().message, "export_keying_material with zero-length output");
    EXPECT_FALSE((*session)->next_phase_packet_keys());
    EXPECT_FALSE((*session)->peer_transport_parameters());
    EXPECT_TRUE((*session)->handshake_in_progress());
}

}  // namespace
}  // namespace korvane::quic
