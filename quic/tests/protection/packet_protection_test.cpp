// Packet protection against the worked examples of the QUIC-TLS document
// (Initial secrets and keys, header protection, a protected server Initial,
// the Retry tag, a ChaCha20 short-header packet and the key update).
#include <gtest/gtest.h>

#include "quic/packet/packet_header.hpp"
#include "quic/protection/key_schedule.hpp"
#include "support/hex.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;
using test::to_hex;

// The client's first destination id. Both sides derive their Initial keys from it, and the Retry
// tag covers it.
const ConnectionId kDcid(from_hex("8394c8f03e515708"));

TEST(PacketProtection, InitialSecretsAndKeys) {
    const InitialSecrets s = initial_secrets(QuicFlavour::V1, kDcid);
    EXPECT_EQ(to_hex(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
    EXPECT_EQ(to_hex(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
    const auto a = AeadAlgorithm::Aes128Gcm;
    // The labels are passed without the "tls13 " prefix that TLS 1.3 puts in front. The last
    // argument is the output length: 16 for an AES-128 key, 12 for the IV and 16 for the header
    // protection key.
    EXPECT_EQ(to_hex(hkdf_expand_label(a, s.client, "quic key", 16)), "1f369613dd76d5467730efcbe3b1a22d");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, s.client, "quic iv", 12)), "fa044b2f42a3fd3b46fb255c");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, s.client, "quic hp", 16)), "9f50449e04a0e810283a1e9933adedd2");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, s.server, "quic key", 16)), "cf3a5331653c364c88f0f379b6067e37");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, s.server, "quic iv", 12)), "0ac1493ca1905853b0bba03e");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, s.server, "quic hp", 16)), "c206b8d9b9f0f37644430b490eeaa314");
}

TEST(PacketProtection, ClientInitialHeaderProtection) {
    // Unprotected header, then a ciphertext that starts with the sample.
    auto packet = from_hex(
        "c300000001088394c8f03e5157080000449e00000002"
        "d1b1c98dd7689fb8ec11d242b123dc9b");
    const Keys keys = derive_initial_keys(QuicFlavour::V1, kDcid, EndpointSide::Client);
    // The packet number starts at 18, after 1 flag byte, 4 of version, 1 + 8 and 1 for the ids, 1
    // for the token length and 2 for the length. The sample is taken 4 bytes further on, at 22,
    // whatever the real number length, and its 16 bytes end exactly where this packet does.
    keys.header.local->protect_header(18, packet);
    EXPECT_EQ(to_hex(std::span(packet).first(22)), "c000000001088394c8f03e5157080000449e7b9aec34");

    const Keys server_view = derive_initial_keys(QuicFlavour::V1, kDcid, EndpointSide::Server);
    // What is local for the client is remote for the server. The flag byte has to be unmasked
    // first, since its low bits give the number length: c3 ends in 3, so 4 bytes.
    server_view.header.remote->unprotect_header(18, packet);
    EXPECT_EQ(to_hex(std::span(packet).first(22)), "c300000001088394c8f03e5157080000449e00000002");
}

constexpr std::string_view kServerInitialPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a"
    "1200130100002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da"
    "1a002b00020304";
constexpr std::string_view kServerInitialProtected =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554"
    "780bb38cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b56"
    "2bfb19fb84022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee";

TEST(PacketProtection, ServerInitialSealAndOpen) {
    // The keys come from the client's id, not from the server's own id that stands in the header
    // below.
    const Keys server = derive_initial_keys(QuicFlavour::V1, kDcid, EndpointSide::Server);
    auto packet = from_hex("c1000000010008f067a5502a4262b50040750001");
    // Taken before the payload is appended, because the vector's size then no longer marks the end
    // of the header.
    const std::size_t header_len = packet.size();
    const auto payload = from_hex(kServerInitialPayload);
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Room for the tag, which encryption writes in place behind the ciphertext. The length field
    // 0x4075 = 117 already counts it: 2 + 99 + 16.
    packet.resize(packet.size() + 16);
    // Encryption has to come first: it authenticates the header in its unprotected form, and
    // header protection then takes its sample from the finished ciphertext.
    server.packet.local->encrypt_packet(1, packet, header_len);
    server.header.local->protect_header(header_len - 2, packet);
    EXPECT_EQ(to_hex(packet), kServerInitialProtected);

    // The client opens it through the packet codec.
    const Keys client = derive_initial_keys(QuicFlavour::V1, kDcid, EndpointSide::Client);
    const std::array<std::uint32_t, 1> versions{1};
    // Decoding has two steps, as the packet number stays hidden until the header key is applied.
    // The first step parses what is readable, the second removes the protection.
    auto partial = decode_packet_header(PacketBytes(from_hex(kServerInitialProtected)), 0, versions, false);
    ASSERT_TRUE(partial);
    auto decoded = complete_packet_decode(std::move(partial->first), client.header.remote.get());
    ASSERT_TRUE(decoded);
    const auto& initial = std::get<InitialHeader>(decoded->header);
    // Value 1, sent in 2 bytes.
    EXPECT_EQ(initial.number, (TruncatedPacketNumber{1, 2}));
    ASSERT_TRUE(client.packet.remote->decrypt_packet(1, decoded->header_bytes.span(), decoded->payload));
    EXPECT_EQ(to_hex(decoded->payload.span()), kServerInitialPayload);

    // A flipped ciphertext byte fails to authenticate; the tag stays intact.
    auto forged = from_hex(kServerInitialProtected);
    // Byte 30 is past the 20-byte header and also inside the sample, bytes 22 to 37. The header
    // mask changes with it, and opening must fail either way.
    forged[30] ^= 1;
    partial = decode_packet_header(PacketBytes(forged), 0, versions, false);
    decoded = complete_packet_decode(std::move(partial->first), client.header.remote.get());
    const auto tag_before = to_hex(std::span(forged).last(16));
    EXPECT_EQ(client.packet.remote->decrypt_packet(1, decoded->header_bytes.span(), decoded->payload).error(),
              CryptoError{});
    // A stateless reset carries its token in the last 16 bytes of the datagram, so a failed open
    // must leave them readable.
    EXPECT_EQ(to_hex(decoded->payload.span().last(16)), tag_before);

    EXPECT_EQ(client.packet.local->packet_confidentiality_limit(), 1u << 23);
    EXPECT_EQ(client.packet.local->packet_integrity_limit(), std::uint64_t{1} << 52);
    EXPECT_EQ(client.packet.local->packet_tag_length(), 16u);
}

TEST(PacketProtection, RetryIntegrityTag) {
    const auto retry = from_hex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
    // The header is 1 + 4 + 1 + 1 + 8 = 15 bytes; a 5-byte token and the 16-byte tag follow.
    const auto header = std::span(retry).first(15);
    const auto payload = std::span(retry).subspan(15);
    EXPECT_TRUE(retry_tag_valid(QuicFlavour::V1, kDcid, header, payload));
    EXPECT_FALSE(retry_tag_valid(QuicFlavour::Draft29, kDcid, header, payload));
    // The original id is not in the packet but is part of what the tag covers, so a Retry that
    // answers another connection attempt fails.
    EXPECT_FALSE(retry_tag_valid(QuicFlavour::V1, ConnectionId(from_hex("8394c8f03e515709")), header, payload));
    // With 15 bytes there is no room for a tag, and the answer is false.
    EXPECT_FALSE(retry_tag_valid(QuicFlavour::V1, kDcid, header, payload.last(15)));
    auto wrong = retry;
    wrong.back() ^= 0x80;
    EXPECT_FALSE(retry_tag_valid(QuicFlavour::V1, kDcid, header, std::span(wrong).subspan(15)));
    EXPECT_EQ(to_hex(retry_tag(QuicFlavour::V1, kDcid, std::span(retry).first(retry.size() - 16))),
              "04a265ba2eff4d829058fb3f0f2496ba");
}

TEST(PacketProtection, ChaCha20ShortHeaderAndKeyUpdate) {
    const auto secret = from_hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    const auto a = AeadAlgorithm::ChaCha20Poly1305;
    EXPECT_EQ(to_hex(hkdf_expand_label(a, secret, "quic key", 32)),
              "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, secret, "quic iv", 12)), "e0ced4afefa21ec8b28dc81f");
    EXPECT_EQ(to_hex(hkdf_expand_label(a, secret, "quic hp", 32)),
              "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    // A key update derives the next secret from the current one. The header protection key is kept
    // across updates.
    EXPECT_EQ(to_hex(next_phase_secret(a, secret)), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");

    const auto packet_key = make_packet_key(a, secret);
    const auto header_key = make_header_key(a, secret);
    auto packet = from_hex(
        "4200bff4"
        "01");
    packet.resize(packet.size() + 16);
    // The full number goes into the nonce, while the header carries its low 3 bytes: 654360564 is
    // 0x2700bff4, sent as 00bff4.
    packet_key->encrypt_packet(654360564, packet, 4);
    // The sample starts at 1 + 4 = 5, one byte into the ciphertext, and ends at 21, the exact
    // packet size. A shorter packet could not be sampled.
    header_key->protect_header(1, packet);
    EXPECT_EQ(to_hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

    const std::array<std::uint32_t, 1> versions{1};
    auto partial = decode_packet_header(PacketBytes(packet), 0, versions, false);
    ASSERT_TRUE(partial);
    auto decoded = complete_packet_decode(std::move(partial->first), header_key.get());
    ASSERT_TRUE(decoded);
    const auto& header = std::get<ShortHeader>(decoded->header);
    // Rebuilds the missing high byte from the number expected next.
    EXPECT_EQ(expand_packet_number(header.number, 654360564), 654360564u);
    ASSERT_TRUE(packet_key->decrypt_packet(654360564, decoded->header_bytes.span(), decoded->payload));
    EXPECT_EQ(to_hex(decoded->payload.span()), "01");
    EXPECT_EQ(packet_key->packet_integrity_limit(), std::uint64_t{1} << 36);
}

TEST(PacketProtection, Flavours) {
    // Draft versions are 0xff000000 plus the draft number. 34 (0x22) shares the V1 rules, 29
    // (0x1d) and 32 (0x20) the Draft29 ones, and 28 (0x1c) is not supported.
    EXPECT_EQ(flavour_of(1), QuicFlavour::V1);
    EXPECT_EQ(flavour_of(0xff000022), QuicFlavour::V1);
    EXPECT_EQ(flavour_of(0xff00001d), QuicFlavour::Draft29);
    EXPECT_EQ(flavour_of(0xff000020), QuicFlavour::Draft29);
    EXPECT_FALSE(flavour_of(0xff00001c));
    EXPECT_FALSE(flavour_of(2));
}

}  // namespace
}  // namespace korvane::quic
