// Transport parameters against an independent codec: libngtcp2 must read
// what we write, and we must read what it writes.
#include <gtest/gtest.h>

#if __has_include(<ngtcp2/ngtcp2.h>)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>

#include <cstring>

#include "quic/config/endpoint_settings.hpp"
#include "quic/config/transport_config.hpp"
#include "quic/params/transport_parameters.hpp"
#include "support/endpoint_settings_fixture.hpp"
#include "support/hex.hpp"
#include "support/seeded_random.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;

// ngtcp2_cid_init copies the bytes into the struct, so the result stays valid after the id is
// gone, as when a temporary is passed below. The id must not be longer than ngtcp2's 20-byte
// limit.
ngtcp2_cid ngtcp2_cid_of(const ConnectionId& id) {
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, id.bytes().data(), id.size());
    return cid;
}

// The data array has a fixed capacity and only its first datalen bytes belong to the id.
ConnectionId cid_of(const ngtcp2_cid& cid) {
    return ConnectionId(std::span(cid.data, cid.datalen));
}

TEST(TransportParametersPeer, PeerReadsOurClientParameters) {
    // The seed drives the source id and is passed on to the parameter builder. The fields checked
    // below must hold for each seed, and a failed decode names the one to replay.
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        test::SeededRandom rng(seed);
        const auto config = default_transport_configuration();
        const auto endpoint = test::endpoint_test_settings();
        DefaultIdGenerator generator(rng);
        const ConnectionId scid = random_connection_id(8, rng);
        const TransportParameters ours =
            new_transport_parameters(*config, *endpoint, &generator, scid, std::nullopt, rng);
        OutputBuffer out;
        write_transport_parameters(ours, out);

        ngtcp2_transport_params peer{};
        // Decoding as a client hello makes ngtcp2 reject parameters that only a server may send,
        // such as a reset token or preferred address. A result of 0 thus also shows that none were
        // written.
        ASSERT_EQ(
            ngtcp2_decode_transport_params_versioned(NGTCP2_TRANSPORT_PARAMS_VERSION, &peer,
                                                     NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, out.data(), out.size()),
            0)
            << "seed " << seed;
        // ngtcp2 keeps durations in nanoseconds while the wire carries milliseconds, so 30 seconds
        // travel as 30000.
        EXPECT_EQ(peer.max_idle_timeout, 30 * NGTCP2_SECONDS);
        EXPECT_EQ(peer.max_udp_payload_size, 1472u);
        // The largest value a QUIC variable-length integer can hold, 2^62 - 1, so this also covers
        // the widest encoding.
        EXPECT_EQ(peer.initial_max_data, VarInt::kMaxValue);
        EXPECT_EQ(peer.initial_max_stream_data_bidi_local, 1'250'000u);
        EXPECT_EQ(peer.initial_max_stream_data_bidi_remote, 1'250'000u);
        EXPECT_EQ(peer.initial_max_stream_data_uni, 1'250'000u);
        EXPECT_EQ(peer.initial_max_streams_bidi, 100u);
        EXPECT_EQ(peer.initial_max_streams_uni, 100u);
        EXPECT_EQ(peer.active_connection_id_limit, 5u);
        EXPECT_EQ(peer.max_datagram_frame_size, 65535u);
        EXPECT_EQ(peer.grease_quic_bit, 1);
        EXPECT_EQ(cid_of(peer.initial_scid), scid);
    }
}

TEST(TransportParametersPeer, PeerReadsOurServerParameters) {
    TransportParameters ours;
    ours.original_dst_cid = ConnectionId(from_hex("8394c8f03e515708"));
    ours.initial_src_cid = ConnectionId(from_hex("f067a5502a4262b5"));
    // The optional has to hold a token before its bytes can be filled on the next line.
    ours.stateless_reset_token = ResetToken{};
    ours.stateless_reset_token->bytes.fill(0x42);
    // Differs from the protocol default of 25 ms, so the peer can report 40 only if the parameter
    // was really written and read.
    ours.max_ack_delay = VarInt::from_u32(40);
    ours.disable_active_migration = true;
    PreferredAddress pa;
    // The two address families get different ports, so mixing them up would show in the port
    // checks below.
    pa.address_v4 = asio::ip::udp::endpoint(asio::ip::make_address_v4("192.0.2.9"), 4433);
    pa.address_v6 = asio::ip::udp::endpoint(asio::ip::make_address_v6("2001:db8::9"), 4434);
    pa.connection_id = ConnectionId(from_hex("c0ffee"));
    pa.stateless_reset_token.bytes.fill(0x17);
    ours.preferred_address = pa;
    OutputBuffer out;
    write_transport_parameters(ours, out);

    ngtcp2_transport_params peer{};
    // These parameters have to be decoded as encrypted extensions, the server's message; as a
    // client hello the original destination id alone would be refused.
    ASSERT_EQ(ngtcp2_decode_transport_params_versioned(NGTCP2_TRANSPORT_PARAMS_VERSION, &peer,
                                                       NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, out.data(),
                                                       out.size()),
              0);
    EXPECT_EQ(cid_of(peer.original_dcid), *ours.original_dst_cid);
    EXPECT_EQ(peer.max_ack_delay, 40 * NGTCP2_MILLISECONDS);
    EXPECT_EQ(peer.disable_active_migration, 1);
    EXPECT_EQ(peer.stateless_reset_token_present, 1);
    EXPECT_EQ(std::memcmp(peer.stateless_reset_token, ours.stateless_reset_token->bytes.data(), 16), 0);
    // Stops the test if the address is absent, since the fields checked after it mean nothing
    // then.
    ASSERT_EQ(peer.preferred_address_present, 1);
    EXPECT_EQ(peer.preferred_address.ipv4_present, 1);
    // Socket address structs hold ports in network byte order, while the endpoint above was given
    // 4433 in host order.
    EXPECT_EQ(ntohs(peer.preferred_address.ipv4.sin_port), 4433);
    EXPECT_EQ(ntohs(peer.preferred_address.ipv6.sin6_port), 4434);
    EXPECT_EQ(cid_of(peer.preferred_address.cid), pa.connection_id);
}

TEST(TransportParametersPeer, WeReadPeerServerParameters) {
    ngtcp2_transport_params peer;
    // Fills the whole struct with defaults, so it must run before the assignments below, which it
    // would otherwise overwrite. Fields left alone, such as the IPv6 address, are then well
    // defined when encoded.
    ngtcp2_transport_params_default_versioned(NGTCP2_TRANSPORT_PARAMS_VERSION, &peer);
    peer.initial_max_data = 1 << 20;
    // The three stream windows differ by one, so a reader that swapped two of them would fail the
    // comparisons.
    peer.initial_max_stream_data_bidi_local = 65536;
    peer.initial_max_stream_data_bidi_remote = 65537;
    peer.initial_max_stream_data_uni = 65538;
    peer.initial_max_streams_bidi = 7;
    peer.initial_max_streams_uni = 3;
    peer.max_idle_timeout = 15 * NGTCP2_SECONDS;
    peer.max_udp_payload_size = 1350;
    peer.active_connection_id_limit = 4;
    peer.max_datagram_frame_size = 1200;
    peer.grease_quic_bit = 1;
    const ConnectionId odcid(from_hex("0011223344556677"));
    const ConnectionId iscid(from_hex("8899aabb"));
    peer.original_dcid = ngtcp2_cid_of(odcid);
    peer.initial_scid = ngtcp2_cid_of(iscid);
    peer.stateless_reset_token_present = 1;
    std::memset(peer.stateless_reset_token, 0x5a, 16);
    peer.preferred_address_present = 1;
    peer.preferred_address.cid = ngtcp2_cid_of(ConnectionId(from_hex("abcdef01")));
    peer.preferred_address.ipv4_present = 1;
    // Only the IPv4 half is filled in. The encoded preferred address has fixed room for both
    // families, and the unused one is sent as zeros.
    peer.preferred_address.ipv4.sin_family = AF_INET;
    peer.preferred_address.ipv4.sin_port = htons(443);
    inet_pton(AF_INET, "198.51.100.4", &peer.preferred_address.ipv4.sin_addr);
    std::memset(peer.preferred_address.stateless_reset_token, 0x6b, 16);
    // version_information (id 0x11) is unknown to us and must be skipped.
    std::uint8_t other_versions[] = {0, 0, 0, 1, 0x0a, 0x1a, 0x2a, 0x3a};
    peer.version_info_present = 1;
    peer.version_info.chosen_version = 1;
    // The struct stores just a pointer, so the array has to live until encoding is done. Its 8
    // bytes are two versions of 4 bytes each.
    peer.version_info.other_versions = other_versions;
    peer.version_info.other_versionslen = sizeof(other_versions);

    std::uint8_t buf[512];
    const auto n = ngtcp2_encode_transport_params_versioned(
        buf, sizeof(buf), NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, NGTCP2_TRANSPORT_PARAMS_VERSION, &peer);
    // The encoder returns the byte count, or a negative error such as a buffer that is too small.
    // Checking the sign first keeps the cast to size_t below from turning an error into a huge
    // length.
    ASSERT_GT(n, 0);

    // Names the side doing the reading: as a client we accept the server-only parameters encoded
    // above.
    auto ours = read_transport_parameters(ParameterReader::Client,
                                          std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->initial_max_data.value(), 1u << 20);
    EXPECT_EQ(ours->initial_max_stream_data_bidi_local.value(), 65536u);
    EXPECT_EQ(ours->initial_max_stream_data_bidi_remote.value(), 65537u);
    EXPECT_EQ(ours->initial_max_stream_data_uni.value(), 65538u);
    EXPECT_EQ(ours->initial_max_streams_bidi.value(), 7u);
    EXPECT_EQ(ours->initial_max_streams_uni.value(), 3u);
    // The 15 seconds set in nanoseconds come back in milliseconds, the unit on the wire.
    EXPECT_EQ(ours->max_idle_timeout.value(), 15'000u);
    EXPECT_EQ(ours->max_udp_payload_size.value(), 1350u);
    EXPECT_EQ(ours->active_connection_id_limit.value(), 4u);
    EXPECT_EQ(ours->max_datagram_frame_size, VarInt::from_u32(1200));
    EXPECT_TRUE(ours->grease_quic_bit);
    EXPECT_EQ(ours->original_dst_cid, odcid);
    EXPECT_EQ(ours->initial_src_cid, iscid);
    ASSERT_TRUE(ours->stateless_reset_token);
    EXPECT_EQ(ours->stateless_reset_token->bytes[0], 0x5a);
    ASSERT_TRUE(ours->preferred_address);
    EXPECT_EQ(ours->preferred_address->address_v4,
              asio::ip::udp::endpoint(asio::ip::make_address_v4("198.51.100.4"), 443));
    // The zeroed IPv6 half must be read as no address, not as an endpoint with address and port
    // zero.
    EXPECT_FALSE(ours->preferred_address->address_v6);
    EXPECT_EQ(ours->preferred_address->connection_id, ConnectionId(from_hex("abcdef01")));
    // Checks the last byte of the token. It is the final field of the preferred address, so a
    // wrong offset in the fields before it would show here.
    EXPECT_EQ(ours->preferred_address->stateless_reset_token.bytes[15], 0x6b);
}

}  // namespace
}  // namespace korvane::quic
#endif
