// Unprotected handshake packets a client may receive: Version Negotiation
// and Retry, which a client must only take from the server it talks to.
#include <gtest/gtest.h>

#include "quic/connection/quic_connection.hpp"
#include "support/connection_fixture.hpp"

namespace korvane::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes a client that has already sent its first Initial, since both kinds of packet tested here
// are replies to it. The scripted TLS session decides by flag whether a Retry's integrity tag
// passes, so the tests need not compute a real one.
std::unique_ptr<QuicConnection> client(bool retry_tags_valid) {
    auto params = test::connection_params(test::test_transport_config());
    auto tls = std::make_unique<test::ScriptedTlsSession>();
    tls->retry_tags_valid = retry_tags_valid;
    params.tls = std::move(tls);
    auto conn = std::make_unique<QuicConnection>(std::move(params));
    OutputBuffer buf;
    EXPECT_TRUE(conn->poll_transmit_packets(test::kStart, 10, buf));  // the first Initial
    return conn;
}

// Long headers give each id a length byte, unlike short ones.
void append_cid(Bytes& out, const ConnectionId& id) {
    out.push_back(static_cast<std::uint8_t>(id.bytes().size()));
    out.insert(out.end(), id.bytes().begin(), id.bytes().end());
}

void receive(QuicConnection& conn, Bytes datagram) {
    auto decoded = decode_packet_header(PacketBytes(std::move(datagram)), 8, kSupportedVersions, false);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    conn.handle_connection_event(IncomingDatagram{test::kStart, conn.path().remote, std::nullopt,
                                                  std::move(decoded->first), std::move(decoded->second)});
}

Bytes version_negotiation(Bytes versions) {
    // Version 0 is what marks a Version Negotiation packet; apart from the top bit, the first
    // byte's value carries no meaning. The ids are those of the client's Initial swapped: its own
    // id 0x1c as destination, and 0xd1, which it sent to, as source.
    Bytes out{0xc0 | 0x2a, 0, 0, 0, 0};
    append_cid(out, test::cid(0x1c));
    append_cid(out, test::cid(0xd1));
    out.insert(out.end(), versions.begin(), versions.end());
    return out;
}

Bytes retry(const ConnectionId& source, std::size_t token_length) {
    // Long form, fixed bit and packet type 3, which is Retry, followed by version 1. The token has
    // no length field: it is whatever lies between the ids and the last 16 bytes.
    Bytes out{0xf0, 0, 0, 0, 1};
    append_cid(out, test::cid(0x1c));
    append_cid(out, source);
    out.insert(out.end(), token_length, 0x7e);
    out.insert(out.end(), 16, 0xaa);  // integrity tag
    return out;
}

TEST(VersionNegotiation, WithoutOurVersionEndsInDraining) {
    auto conn = client(false);
    // One foreign version and three trailing bytes that are skipped.
    receive(*conn, version_negotiation({0xff, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(std::holds_alternative<Draining>(conn->state()));
    ASSERT_TRUE(conn->error());
    EXPECT_EQ(conn->error()->kind(), QuicConnectionError::Kind::VersionMismatch);
}

TEST(VersionNegotiation, ListingOurVersionIsIgnored) {
    auto conn = client(false);
    // The second entry is 0x00000001, the version the client offered. A server that supports it
    // would have had no reason to negotiate, so the packet is dropped and the handshake goes on.
    receive(*conn, version_negotiation({0xff, 0x00, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_TRUE(conn->is_handshaking());
    EXPECT_FALSE(conn->error());
}

struct RetryRow {
    const char* name;
    bool tag_valid;
    // Fill byte of the id the server asks the client to use from now on.
    std::uint8_t source;
    std::size_t token_length;
    bool taken;
};

class RetryIntake : public ::testing::TestWithParam<RetryRow> {};

TEST_P(RetryIntake, OnlyAGenuineRetryRedirectsTheHandshake) {
    const auto& row = GetParam();
    auto conn = client(row.tag_valid);
    const ConnectionId source = test::cid(row.source);
    receive(*conn, retry(source, row.token_length));
    ASSERT_TRUE(conn->is_handshaking());
    if (row.taken) {
        // A Retry that is taken changes the id in three places: the one remembered from the Retry,
        // the one packets are sent to, and the one expected from the handshake.
        EXPECT_EQ(conn->retry_src_cid(), source);
        EXPECT_EQ(conn->remote_ids().active_remote_id(), source);
        EXPECT_EQ(conn->remote_handshake_cid(), source);
        // The client hello goes out again at offset 0 under the new keys.
        const auto& crypto = conn->space(PacketNumberSpace::Initial).pending.crypto;
        ASSERT_EQ(crypto.size(), 1u);
        EXPECT_EQ(crypto.front().offset, 0u);
        // The first Initial used up a number, and a Retry must not set the count back.
        EXPECT_GE(conn->space(PacketNumberSpace::Initial).next_packet_number, 1u);
    } else {
        EXPECT_FALSE(conn->retry_src_cid());
        // A refused Retry leaves the client sending to the id it first chose.
        EXPECT_EQ(conn->remote_ids().active_remote_id(), test::cid(0xd1));
    }
}

// The valid row has a one-byte token, the shortest that can be taken; with none at all even a good
// tag does not help. Each refused row breaks one condition only.
INSTANTIATE_TEST_SUITE_P(Rows, RetryIntake,
                         ::testing::Values(RetryRow{"valid", true, 0x5e, 1, true},
                                           RetryRow{"bad_tag", false, 0x5e, 4, false},
                                           RetryRow{"no_token", true, 0x5e, 0, false},
                                           // The server's new id must differ from the one the
                                           // client first chose.
                                           RetryRow{"source_is_original_destination", true, 0xd1, 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::quic
