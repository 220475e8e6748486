// The TLS side of relay connections in an in-memory handshake between our
// client configuration and a GnuTLS server: what the ClientHello offers,
// which certificates pass, and that a tampered handshake signature fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quic/tls/client_crypto_config.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "testbed/tls/certificate.hpp"

namespace korvane::relay::transport {
namespace {

using quic::EncryptionLevel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kCertificateVerify = 15;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint16_t kAlpnExtension = 16;

struct Side {
    std::unique_ptr<quic::TlsSession> session;
    EncryptionLevel write_level = EncryptionLevel::Initial;
    std::optional<quic::TransportError> error;
    bool application_keys = false;
};

// Sees (and may change) every run of handshake bytes a side sends.
using Tap = std::function<void(bool from_server, EncryptionLevel level, Bytes& bytes)>;

bool pump(Side& from, Side& to, bool from_server, const Tap& tap) {
    bool moved = false;
    for (;;) {
        quic::OutputBuffer out;
        auto change = from.session->produce_handshake_bytes(out);
        if (!out.empty()) {
            moved = true;
            if (tap) tap(from_server, from.write_level, out);
            if (!to.error) {
                if (auto fed = to.session->feed_handshake_bytes(from.write_level, out); !fed) to.error = fed.error();
            }
        }
        if (!change) return moved;
        moved = true;
        from.write_level = change->level;
        if (change->level == EncryptionLevel::Application) from.application_keys = true;
    }
}

struct Handshake {
    Side client;
    Side server;
};

quic::TransportParameters parameters(std::uint8_t id) {
    quic::TransportParameters p;
    p.initial_src_cid = quic::ConnectionId(Bytes(4, id));
    if (id == 0x5e) p.original_dst_cid = quic::ConnectionId(Bytes(8, 0x0d));
    return p;
}

Handshake run_handshake(const testbed::tls::CertificateRequest& certificate, const Tap& tap = {}) {
    Handshake h;
    const quic::ClientSettings client = default_relay_client_config();
    auto session = client.client_crypto->start_client_session(1, std::string(kRelayServerName), parameters(0xc1));
    EXPECT_TRUE(session);
    h.client.session = std::move(*session);

    quic::TlsSessionSettings server;
    server.alpn_protocols = {"pirvola-session-v2"};
    server.credentials = std::make_shared<quic::TlsCredentials>();
    EXPECT_TRUE(testbed::tls::install_self_signed(server.credentials->get(), certificate));
    h.server.session =
        quic::new_gnutls_session(quic::EndpointSide::Server, quic::QuicFlavour::V1, server, "", parameters(0x5e));
    for (int round = 0; round < 16; ++round) {
        const bool a = pump(h.client, h.server, false, tap);
        const bool b = pump(h.server, h.client, true, tap);
        if (!a && !b) break;
    }
    return h;
}

// Calls `visit` with each whole handshake message in `bytes` (type, body).
void each_message(Bytes& bytes, const std::function<void(std::uint8_t, std::span<std::uint8_t>)>& visit) {
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        const std::size_t length =
            (std::size_t{bytes[at + 1]} << 16) | (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (at + 4 + length > bytes.size()) return;
        visit(bytes[at], std::span(bytes).subspan(at + 4, length));
        at += 4 + length;
    }
}

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// The extensions of a ClientHello body, by type.
std::vector<std::pair<std::uint16_t, Bytes>> client_hello_extensions(std::span<const std::uint8_t> body) {
    std::size_t at = 2 + 32;  // version, random
    at += 1 + body[at];       // session id
    at += 2 + u16(body, at);  // cipher suites
    at += 1 + body[at];       // compression methods
    const std::size_t end = at + 2 + u16(body, at);
    at += 2;
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    while (at + 4 <= end) {
        const std::uint16_t type = u16(body, at);
        const std::uint16_t length = u16(body, at + 2);
        out.emplace_back(type, Bytes(body.begin() + at + 4, body.begin() + at + 4 + length));
        at += 4 + length;
    }
    return out;
}

TEST(RelayTls, ClientHelloOffersTheRelayProtocolsInOrderToServerNameRelay) {
    std::optional<Bytes> hello;
    const auto h = run_handshake({}, [&hello](bool from_server, EncryptionLevel level, Bytes& bytes) {
        if (from_server || level != EncryptionLevel::Initial) return;
        each_message(bytes, [&hello](std::uint8_t type, std::span<std::uint8_t> body) {
            if (type == kClientHello) hello.emplace(body.begin(), body.end());
        });
    });
    ASSERT_FALSE(h.client.error) << h.client.error->to_string();
    ASSERT_TRUE(hello);

    std::vector<std::string> offered;
    std::string server_name;
    for (const auto& [type, data] : client_hello_extensions(*hello)) {
        if (type == kAlpnExtension) {
            for (std::size_t at = 2; at < data.size(); at += 1 + data[at]) {
                offered.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                     data.begin() + static_cast<std::ptrdiff_t>(at) + 1 + data[at]);
            }
        } else if (type == kServerNameExtension) {
            // list length (2), name type (1), name length (2), name
            server_name.assign(data.begin() + 5, data.end());
        }
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"pirvola-session-batch-v1", "pirvola-session-v2",
                                                 "pirvola-session-v2-0.1.169", "pirvola-session-v2-0.1.168", "hq-29"}));
    EXPECT_EQ(offered, build_session_alpn_list());
    EXPECT_EQ(server_name, "relay");
}

TEST(RelayTls, AnyCertificateIsAcceptedButATamperedSignatureIsNot) {
    using namespace std::chrono;
    // Expired a day ago, for another name, signed by nobody we know.
    const testbed::tls::CertificateRequest expired{
        .name = "not-this-relay.example", .valid_from = -hours(48), .valid_until = -hours(24)};
    const auto accepted = run_handshake(expired);
    ASSERT_FALSE(accepted.client.error) << accepted.client.error->to_string();
    ASSERT_FALSE(accepted.server.error) << accepted.server.error->to_string();
    EXPECT_TRUE(accepted.client.application_keys);
    const auto data = accepted.client.session->negotiated_handshake_data();
    ASSERT_TRUE(data && data->protocol);
    EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "pirvola-session-v2");

    bool tampered = false;
    const auto refused = run_handshake(expired, [&tampered](bool from_server, EncryptionLevel level, Bytes& bytes) {
        if (!from_server || level != EncryptionLevel::Handshake) return;
        each_message(bytes, [&tampered](std::uint8_t type, std::span<std::uint8_t> body) {
            if (type != kCertificateVerify || tampered) return;
            body.back() ^= 0x01;  // a byte of the signature
            tampered = true;
        });
    });
    ASSERT_TRUE(tampered);
    ASSERT_TRUE(refused.client.error);
    EXPECT_TRUE(refused.client.error->code.is_crypto()) << refused.client.error->to_string();
    EXPECT_FALSE(refused.client.application_keys);
}

}  // namespace
}  // namespace korvane::relay::transport
