/*
 * Checks how a channel handshake is tied to the TLS connection it travels on, and how a relay's
 * signed answer is judged by the client. TlsPair makes a live session between two threads of the
 * test process, whose exported keying material must come out equal at both ends. FixedBinding
 * replaces that session where a test needs to pick the protocol name or the binding itself.
 * AnswerCase builds an answer from the inside out, from handshake to block to signed envelope,
 * then reads it back and reduces the verdict to a string. The tamper table spoils a valid case in
 * one respect per row and compares that string.
 */
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "crypto/test_peers.hpp"
#include "relay/api/channel_handshake.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/wire/block_mining.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TLS 1.3 session pair over a local socket pair, keyed by a pre-shared
// key so that no certificate is needed; both ends offer `alpn`.
class TlsPair {
public:
    // Leaves both sessions fully handshaken, so a test can export keying material at once. The
    // checks use EXPECT because ASSERT returns from the enclosing function and GoogleTest does not
    // allow that in a constructor; after a failure the test body therefore still runs.
    explicit TlsPair(const char* alpn) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fds_[0] = fds[0];
        fds_[1] = fds[1];
        gnutls_psk_allocate_server_credentials(&server_credentials_);
        // The callback ignores the user name and hands out the same key for any client. GnuTLS
        // frees key->data itself, so the buffer has to come from gnutls_malloc and not from new or
        // a local array.
        gnutls_psk_set_server_credentials_function(server_credentials_,
                                                   [](gnutls_session_t, const char*, gnutls_datum_t* key) {
                                                       key->data = static_cast<unsigned char*>(gnutls_malloc(32));
                                                       std::memset(key->data, 0x5C, 32);
                                                       key->size = 32;
                                                       return 0;
                                                   });
        gnutls_psk_allocate_client_credentials(&client_credentials_);
        // These must be the same 32 bytes of 0x5C that the server callback returns, or the
        // handshake fails on the client's proof of the key.
        Bytes secret(32, 0x5C);
        const gnutls_datum_t key{secret.data(), 32};
        gnutls_psk_set_client_credentials(client_credentials_, "korvane-test", &key, GNUTLS_PSK_KEY_RAW);

        // setup has to come before gnutls_credentials_set for each end, because it is the
        // gnutls_init inside it that creates the session.
        setup(server_, GNUTLS_SERVER, fds_[0], alpn);
        gnutls_credentials_set(server_, GNUTLS_CRD_PSK, server_credentials_);
        setup(client_, GNUTLS_CLIENT, fds_[1], alpn);
        gnutls_credentials_set(client_, GNUTLS_CRD_PSK, client_credentials_);

        int server_result = 0;
        // The sockets block and each end waits for the other's messages, so running both
        // handshakes one after the other on a single thread would hang. The thread writes
        // server_result through the captured reference; it is read only after join, which rules
        // out a data race.
        std::thread server_side([&] { server_result = handshake(server_); });
        const int client_result = handshake(client_);
        server_side.join();
        EXPECT_EQ(server_result, GNUTLS_E_SUCCESS) << gnutls_strerror(server_result);
        EXPECT_EQ(client_result, GNUTLS_E_SUCCESS) << gnutls_strerror(client_result);
        EXPECT_EQ(gnutls_protocol_get_version(client_), GNUTLS_TLS1_3);
    }

    // The sessions go first because gnutls_credentials_set stores only a pointer to the
    // credentials, which must stay valid as long as a session uses them. The descriptors are
    // closed last, when no session refers to them any more.
    ~TlsPair() {
        gnutls_deinit(client_);
        gnutls_deinit(server_);
        gnutls_psk_free_client_credentials(client_credentials_);
        gnutls_psk_free_server_credentials(server_credentials_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // The handles stay owned by the pair, so whatever is built on them must not be used once the
    // pair is destroyed.
    gnutls_session_t client() const { return client_; }
    gnutls_session_t server() const { return server_; }

private:
    static void setup(gnutls_session_t& session, unsigned flags, int fd, const char* alpn) {
        gnutls_init(&session, flags);
        // Drops every protocol version and key exchange before adding back TLS 1.3 and the
        // pre-shared-key ones, so the session cannot settle on an older version or ask for a
        // certificate.
        gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+PSK", nullptr);
        // gnutls_datum_t has a non-const data pointer, hence the const_cast. The size leaves out
        // the terminating zero: "hq-29" is offered as 5 bytes.
        const gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn)),
                                      static_cast<unsigned>(std::strlen(alpn))};
        gnutls_alpn_set_protocols(session, &protocol, 1, 0);
        gnutls_transport_set_int(session, fd);
    }

    // gnutls_handshake may return a negative code that is not fatal, such as an interrupted call
    // or a warning alert, and must then be called again. The loop ends on success or on a fatal
    // error, which the constructor reports.
    static int handshake(gnutls_session_t session) {
        int result = 0;
        do {
            result = gnutls_handshake(session);
        } while (result < 0 && gnutls_error_is_fatal(result) == 0);
        return result;
    }

    // Index 0 is the server's end of the socket pair and index 1 the client's.
    int fds_[2] = {-1, -1};
    gnutls_psk_server_credentials_t server_credentials_ = nullptr;
    gnutls_psk_client_credentials_t client_credentials_ = nullptr;
    gnutls_session_t server_ = nullptr;
    gnutls_session_t client_ = nullptr;
};

TEST(ChannelExporterBinding, BothEndsOfARealTlsSessionAgree) {
    TlsPair pair("pirvola-session-batch-v1");
    const GnutlsBindingSource client(pair.client());
    const GnutlsBindingSource server(pair.server());
    EXPECT_EQ(client.negotiated_alpn(), "pirvola-session-batch-v1");
    EXPECT_TRUE(circuit::negotiated_session_batch_protocol(client));

    const auto client_binding = channel_exporter_binding(client);
    const auto server_binding = channel_exporter_binding(server);
    ASSERT_TRUE(client_binding && server_binding);
    EXPECT_EQ(*client_binding, *server_binding);

    // The label and the 3-byte context, asked of the library directly.
    const std::string label = "EXPORTER-Pirvola-Channel-Handshake-v1";
    // The last byte is the protocol version, 169 for this ALPN name. It lies above the range of a
    // signed char, so the braces need the explicit cast.
    const char context[3] = {0x00, 0x01, static_cast<char>(169)};
    ChannelBinding direct{};
    // The export is taken at the server's end but compared with the client's binding below. A TLS
    // exporter gives both ends the same bytes only if label, context and length all agree, so this
    // pins down all three.
    ASSERT_EQ(gnutls_prf_rfc5705(pair.server(), label.size(), label.data(), 3, context, 32,
                                 reinterpret_cast<char*>(direct.data())),
              GNUTLS_E_SUCCESS);
    EXPECT_EQ(*client_binding, direct);

    // Another protocol version is another context and another binding.
    EXPECT_NE(*export_channel_binding(client, 168), *client_binding);
    // Changing the version must change the binding without breaking the agreement between the two
    // ends.
    EXPECT_EQ(*export_channel_binding(client, 168), *export_channel_binding(server, 168));
}

// A name without a version suffix counts as 169, while a suffix decides by its last number, so
// "-0.1.168" gives 168. A name outside the family gives no version at all instead of a default.
TEST(ChannelExporterBinding, ProtocolVersions) {
    EXPECT_EQ(session_protocol_version("pirvola-session-batch-v1"), 169);
    EXPECT_EQ(session_protocol_version("pirvola-session-v2"), 169);
    EXPECT_EQ(session_protocol_version("pirvola-session-v2-0.1.169"), 169);
    EXPECT_EQ(session_protocol_version("pirvola-session-v2-0.1.168"), 168);
    EXPECT_EQ(session_protocol_version("hq-29"), std::nullopt);

    // The TLS handshake itself succeeds with this name. The binding is refused because "hq-29"
    // maps to no protocol version, and without one there is no context to export with.
    TlsPair old_protocol("hq-29");
    EXPECT_EQ(channel_exporter_binding(GnutlsBindingSource(old_protocol.client())).error(),
              ChannelBindingError::SessionProtocolNotNegotiated);
    EXPECT_FALSE(circuit::negotiated_session_batch_protocol(GnutlsBindingSource(old_protocol.client())));
}

// A connection whose binding the test chooses.
class FixedBinding final : public ChannelBindingSource {
public:
    // An empty binding makes the export fail, which is how a test gets a connection that cannot
    // export. The ALPN name is independent of it, so either can be spoiled alone.
    FixedBinding(std::optional<std::string> alpn, std::optional<ChannelBinding> binding)
        : alpn_(std::move(alpn)), binding_(binding) {}
    std::optional<std::string> negotiated_alpn() const override { return alpn_; }
    // Label and context are ignored, so the same binding comes back for any protocol version. The
    // caller's buffer must have room for a whole ChannelBinding, as the copy does not look at its
    // size.
    bool export_keying_material(std::string_view, std::span<const std::uint8_t>,
                                std::span<std::uint8_t> out) const override {
        if (!binding_) return false;
        std::copy(binding_->begin(), binding_->end(), out.begin());
        return true;
    }

private:
    std::optional<std::string> alpn_;
    std::optional<ChannelBinding> binding_;
};

// The client is the one the answer is addressed to, the relay writes and signs it, and the
// stranger takes the place of one of them in the rows about mixed-up identities.
const crypto::IdentityKey client_key = crypto::testing::seeded_identity(1);
const crypto::IdentityKey relay_key = crypto::testing::seeded_identity(2);
const crypto::IdentityKey stranger_key = crypto::testing::seeded_identity(3);

// Repeats one byte through the whole array, so two different values differ at every position. It
// serves for exporter bindings as well as challenges.
Challenge filled(std::uint8_t value) {
    Challenge c{};
    c.fill(value);
    return c;
}

// One relay answer on its way to the client, every part open to spoiling.
struct AnswerCase {
    // The defaults form an answer that is accepted. Three values have to match others in this
    // struct: exporter_binding 0xB1 equals the one in connection, peer_challenge 0xC1 equals the
    // challenge outcome() passes to the verifier, and identity equals block_author.
    ChannelHandshakeRecord handshake{
        .identity = relay_key.text(),
        .expected_peer = client_key.text(),
        .exporter_binding = filled(0xB1),
        .challenge = filled(0xC2),
        .relay_announcement = RelayAnnouncementRecord{443, false},
        .phase = ChannelHandshakePhase::Answer,
        .role = ChannelHandshakeRole::Relay,
        .peer_challenge = filled(0xC1),
    };
    std::optional<Bytes> block_data = {};  // instead of the handshake
    std::string block_author = relay_key.text();
    std::vector<Bytes> route = {};
    // This key makes both the envelope signature and the command signature.
    const crypto::IdentityKey* signer = &relay_key;
    std::optional<std::uint16_t> cmd = 2;
    std::optional<std::uint16_t> signed_cmd = {};  // command the csig covers, when not cmd
    bool with_csig = true;
    bool with_cpub = true;
    // Replaces only the key named in the envelope; the command signature is still made by signer,
    // so the two no longer belong together.
    std::optional<std::string> cpub = {};
    // Number of signature bytes kept. It may shorten the 64-byte signature but not exceed it,
    // since outcome() copies that many bytes from it.
    std::size_t csig_len = 64;
    std::optional<std::int32_t> ttl = {};
    std::optional<std::string> target = {};
    std::optional<Bytes> circuit_hop = {};
    std::shared_ptr<const ChannelBindingSource> connection =
        std::make_shared<FixedBinding>("pirvola-session-v2", filled(0xB1));
    // When empty, the verifier is not told which relay to expect.
    std::optional<std::string> expected_sender = {};

    // Returns "accepted", "not a handshake" or the debug form of the verifier's error. The order
    // of steps is fixed: the proof is mined before the block is encoded, and the encoded bytes are
    // hashed before signing, so both signatures cover the finished block.
    std::string outcome() const {
        // The result of the encoder is dereferenced unchecked, so an edited handshake must still
        // be one the writer accepts. Bytes it would refuse have to go in through block_data.
        const Bytes data = block_data ? *block_data : *encode_channel_handshake(handshake);
        auto block = wire::Block::create(0, {}, pow::express(4), route, data, block_author,
                                         std::chrono::system_clock::time_point(std::chrono::seconds(5)));
        const std::atomic<bool> keep_going{false};
        EXPECT_TRUE(wire::mine_block_proof(block, keep_going));
        const auto encoded = *wire::encode_block(block);
        const Bytes block_bytes(encoded.bytes().begin(), encoded.bytes().end());
        const auto digest = crypto::blake3_hash(block_bytes);
        const auto sig = signer->sign(digest);
        Bytes csig;
        // The signature covers signed_cmd if set, otherwise cmd. With cmd 2 and signed_cmd 9 the
        // envelope says 2 while the signature covers 9; with only signed_cmd 2 there is a
        // signature but no command. With neither, csig stays empty and with_csig should be off.
        if (cmd || signed_cmd) {
            const auto command_sig = crypto::sign_command(*signer, digest, signed_cmd.value_or(cmd.value_or(0)));
            csig.assign(command_sig.begin(), command_sig.begin() + static_cast<long>(csig_len));
        }
        // Kept in a local because the envelope fields take only a string_view, which must stay
        // valid until the envelope is built.
        const std::string command_key = cpub.value_or(signer->text());
        const auto envelope = wire::build_wire_envelope(wire::WireEnvelopeFields{
            .pub_key = signer->text(),
            .sig = sig,
            .data = block_bytes,
            .target = target ? std::optional<std::string_view>(*target) : std::nullopt,
            .csig = with_csig ? std::optional<std::span<const std::uint8_t>>(csig) : std::nullopt,
            .cpub = with_cpub ? std::optional<std::string_view>(command_key) : std::nullopt,
            .cmd = cmd,
            .ttl = ttl,
            .circuit_hop = circuit_hop ? std::optional<std::span<const std::uint8_t>>(*circuit_hop) : std::nullopt,
        });
        auto view = wire::read_envelope_view(envelope.bytes());
        EXPECT_TRUE(view);
        // Every case must get past this step: the block signature is valid in each, so a refusal
        // comes from the answer check and not from a broken envelope.
        const auto verified = wire::verify_signed_digest(std::move(*view));
        EXPECT_TRUE(verified);
        const auto block_view = wire::parse_block_view(verified->view.data);
        // The result has two layers. An empty outer value means the block's data is no handshake
        // at all; otherwise the inner value is either success or the reason for refusal.
        const auto answer = verify_relay_handshake_answer(
            *verified, *block_view, connection, client_key.text(),
            expected_sender ? std::optional<std::string_view>(*expected_sender) : std::nullopt,
            ChannelHandshakeRole::Relay, filled(0xC1));
        if (!answer) {
            return "not a handshake";
        }
        return *answer ? "accepted" : debug_form(answer->error());
    }
};

TEST(RelayHandshakeAnswer, AcceptedOverARealSession) {
    TlsPair pair("pirvola-session-v2");
    auto client_connection = std::make_shared<GnutlsBindingSource>(pair.client());
    AnswerCase answer;
    // The relay's end of the session supplies the binding and the client's end checks it, so
    // acceptance depends on both ends exporting the same bytes.
    answer.handshake.exporter_binding = *channel_exporter_binding(GnutlsBindingSource(pair.server()));
    // The default case carries no bandwidth grant, so this also covers an answer that has one.
    answer.handshake.initial_bandwidth_assignment = BandwidthAssignmentRecord{.difficulty = pow::express(8),
                                                                              .total_bytes_per_second = 1000,
                                                                              .upload_bytes_per_second = 1000,
                                                                              .download_bytes_per_second = 1000,
                                                                              .generation = 1,
                                                                              .valid_for_milliseconds = 1000,
                                                                              .work_quantum_bytes = 1};
    answer.connection = client_connection;
    answer.expected_sender = relay_key.text();
    EXPECT_EQ(answer.outcome(), "accepted");
}

TEST(RelayHandshakeAnswer, EveryTamperedFieldIsRefused) {
    struct Row {
        const char* name;
        AnswerCase answer;
        const char* expected;
    };
    // Each edit gets a fresh default case, so rows cannot affect one another.
    const auto with = [](auto edit) {
        AnswerCase c;
        edit(c);
        return c;
    };
    // The first row proves that the unedited case passes, so the other results come from the
    // edits. In "another command" the signature covers 3 as well, because signed_cmd is empty; the
    // signature is therefore valid and the command number alone is refused.
    const Row rows[] = {
        {"untouched", AnswerCase{}, "accepted"},
        {"data that is no handshake", with([](auto& c) { c.block_data = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}; }),
         "not a handshake"},
        {"another command", with([](auto& c) { c.cmd = 3; }), "UnexpectedCommand"},
        {"no command at all", with([](auto& c) {
             // Signature and key go too, leaving no trace of a command in the envelope; keeping
             // the signature gives InvalidCommandBinding instead, as the next row shows.
             c.cmd.reset();
             c.with_csig = c.with_cpub = false;
         }),
         "UnexpectedCommand"},
        {"command signature without a command", with([](auto& c) {
             c.cmd.reset();
             c.signed_cmd = 2;
         }),
         "InvalidCommandBinding"},
        {"command signed by a stranger", with([](auto& c) { c.cpub = stranger_key.text(); }), "InvalidCommandBinding"},
        {"command signature over another command", with([](auto& c) { c.signed_cmd = 9; }), "InvalidCommandBinding"},
        {"63-byte command signature", with([](auto& c) { c.csig_len = 63; }), "InvalidCommandBinding"},
        {"ttl", with([](auto& c) { c.ttl = 30; }), "UnexpectedEnvelopeFields"},
        {"target", with([](auto& c) { c.target = client_key.text(); }), "UnexpectedEnvelopeFields"},
        {"circuit hop", with([](auto& c) { c.circuit_hop = Bytes{1}; }), "UnexpectedEnvelopeFields"},
        {"block with a route", with([](auto& c) { c.route = {Bytes{7}}; }), "BlockBindingMismatch"},
        {"identity padded with '='", with([](auto& c) { c.handshake.identity = relay_key.text() + "="; }),
         "AuthorMismatch"},
        {"block by another author", with([](auto& c) { c.block_author = stranger_key.text(); }), "AuthorMismatch"},
        {"an opening instead of an answer", with([](auto& c) {
             // An opening may not carry a peer challenge. Left in place, it would make the encoder
             // refuse the record before the verifier could see the phase.
             c.handshake.phase = ChannelHandshakePhase::Opening;
             c.handshake.peer_challenge.reset();
         }),
         "InvalidPhase"},
        {"a client's answer", with([](auto& c) {
             // The announcement belongs to the relay role, so it is removed to keep the record
             // encodable with the client role.
             c.handshake.role = ChannelHandshakeRole::Client;
             c.handshake.relay_announcement.reset();
         }),
         "InvalidRole"},
        {"binding of another connection", with([](auto& c) { c.handshake.exporter_binding = filled(0xB2); }),
         "ExporterBindingMismatch"},
        {"connection without the session protocol",
         with([](auto& c) { c.connection = std::make_shared<FixedBinding>("hq-29", filled(0xB1)); }),
         "SessionProtocolNotNegotiated"},
        {"connection that cannot export",
         with([](auto& c) { c.connection = std::make_shared<FixedBinding>("pirvola-session-v2", std::nullopt); }),
         "Exporter"},
        {"answer meant for someone else", with([](auto& c) { c.handshake.expected_peer = stranger_key.text(); }),
         "ExpectedPeerMismatch"},
        {"answer from an unexpected relay", with([](auto& c) { c.expected_sender = stranger_key.text(); }),
         "ExpectedPeerMismatch"},
        {"another echoed challenge", with([](auto& c) { c.handshake.peer_challenge = filled(0xC9); }),
         "PeerChallengeMismatch"},
    };
    for (const auto& row : rows) {
        // Names the row in a failure message; since the check is an EXPECT, the remaining rows
        // still run.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.answer.outcome(), row.expected);
    }
}

}  // namespace
}  // namespace korvane::relay::api
