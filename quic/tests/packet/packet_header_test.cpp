/*
 * Checks that QUIC packet headers decode and encode byte for byte, and that packet numbers survive
 * shortening and expansion. Decoding runs in two stages: decode_packet_header reads the fields
 * that header protection leaves visible and splits off the bytes after the packet, then
 * complete_packet_decode takes that partial result with a key and yields the packet number and
 * payload. Encoding goes the other way, with the length field filled in once the payload size is
 * known. The tests share only constants and stateless helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <array>

#include "quic/packet/packet_header.hpp"
#include "support/hex.hpp"
#include "support/identity_header_key.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;
using test::to_hex;

// The versions the decoder is told to accept; a long header with another nonzero version must come
// back as unsupported.
constexpr std::array<std::uint32_t, 1> kV1{1};
// Must leave header bytes unchanged: the reference headers below are fed in unprotected and have
// to come out with the same fields.
const test::IdentityHeaderKey kIdentity;

// Takes its vector by value, so a test that passes a named datagram hands over a copy and can go
// on using or growing its own.
PacketBytes bytes_of(std::vector<std::uint8_t> v) {
    return PacketBytes(std::move(v));
}

// Runs the first decode stage only. "ok" therefore says nothing about the packet number or the
// protection sample, which the second stage handles.
std::string header_error(const std::vector<std::uint8_t>& datagram, std::size_t cid_len = 8,
                         bool fixed_bit_optional = false) {
    auto r = decode_packet_header(bytes_of(datagram), cid_len, kV1, fixed_bit_optional);
    return r ? std::string("ok") : r.error().to_string();
}

// Unprotected headers of the reference packets used by the QUIC-TLS
// document's worked examples (client Initial, server Initial, 1-RTT packet
// protected with ChaCha20): each decodes to the expected fields and encodes
// back to the same bytes.
TEST(PacketHeader, ReferenceHeadersRoundTrip) {
    // In the first case the low two bits of c3 give a packet number of 3 + 1 = 4 bytes. Its length
    // field 449e is the two-byte form of 0x49e = 1182, which counts those 4 bytes, so 1178 bytes
    // of payload follow.
    struct Case {
        std::string_view header_hex;
        std::size_t payload_after_pn;  // bytes following the packet number
        // A short header does not carry the length of its destination id, so the decoder has to be
        // told. Long headers state their own id lengths.
        std::size_t local_cid_len;
    } cases[] = {
        {"c300000001088394c8f03e5157080000449e00000002", 1182 - 4, 8},
        {"c1000000010008f067a5502a4262b50040750001", 117 - 2, 0},
        {"4200bff4", 17, 0},
    };
    for (const auto& c : cases) {
        auto datagram = from_hex(c.header_hex);
        const std::size_t header_len = datagram.size();
        // Padding to exactly the declared length makes the packet end with the datagram, so the
        // first stage must report no rest.
        datagram.resize(header_len + c.payload_after_pn, 0x5a);
        auto partial = decode_packet_header(bytes_of(datagram), c.local_cid_len, kV1, false);
        ASSERT_TRUE(partial) << partial.error().to_string();
        EXPECT_FALSE(partial->second.has_value());
        // The partial result is moved from here and must not be read afterwards.
        auto packet = complete_packet_decode(std::move(partial->first), &kIdentity);
        ASSERT_TRUE(packet) << packet.error().to_string();
        EXPECT_EQ(packet->header_bytes.size(), header_len);
        EXPECT_EQ(packet->payload.size(), c.payload_after_pn);

        OutputBuffer out;
        const HeaderEncoding enc = encode_packet_header(packet->header, out);
        ASSERT_TRUE(enc.pn);
        // The length covers packet number plus payload and is patched in after encoding, 4 + 1178
        // = 1182 for the first case. Short headers have no such field, so patching must be skipped
        // for them.
        if (enc.pn->has_length_field) {
            set_long_header_length(out, enc, enc.pn->length + c.payload_after_pn);
        }
        EXPECT_EQ(to_hex(out), c.header_hex);
        EXPECT_EQ(enc.header_len, header_len);
    }

    auto datagram = from_hex("c300000001088394c8f03e5157080000449e00000002");
    datagram.resize(datagram.size() + 1178);
    auto partial = decode_packet_header(bytes_of(datagram), 8, kV1, false);
    auto packet = complete_packet_decode(std::move(partial->first), &kIdentity);
    const auto& initial = std::get<InitialHeader>(packet->header);
    EXPECT_EQ(initial.dst_cid.to_string(), "8394c8f03e515708");
    EXPECT_TRUE(initial.src_cid.empty());
    EXPECT_TRUE(initial.token.empty());
    // Value 2 in 4 bytes: the encoded width is kept with the value, since expansion depends on it.
    EXPECT_EQ(initial.number, (TruncatedPacketNumber{2, 4}));
}

// Every proper prefix of a long-header packet fails with the reason for the
// field it cuts, and never decodes.
TEST(PacketHeader, EveryProperPrefixFails) {
    // Layout by offset: first byte 0, version 1-4, destination id length 5 and id 6-13, source id
    // length 14 and id 15-18, token length 19 and token 20-21, length field 22-23. The branches
    // below follow these offsets. The length 4020 means 0x20 = 32 bytes, so header_len is 24 here
    // and the whole packet is 56 bytes, packet number included.
    auto datagram = from_hex("c300000001088394c8f03e51570804aabbccdd02abcd4020");
    const std::size_t header_len = datagram.size();
    datagram.resize(header_len + 0x20, 0);
    for (std::size_t len = 0; len < datagram.size(); ++len) {
        const std::vector<std::uint8_t> prefix(datagram.begin(), datagram.begin() + len);
        std::string expected;
        if (len < 5) {
            expected = "invalid header: unexpected end of packet";
        } else if (len < 19) {
            expected = "invalid header: malformed cid";  // either id cut short
        } else if (len == 19) {
            expected = "invalid header: unexpected end of packet";  // token length
        } else if (len < 22) {
            expected = "invalid header: token out of bounds";
        } else if (len < header_len) {
            expected = "invalid header: unexpected end of packet";  // length field
        } else {
            // The header fields are whole from 24 bytes on, but up to 55 bytes the declared 32 are
            // not all there.
            expected = "invalid header: packet too short to contain payload length";
        }
        EXPECT_EQ(header_error(prefix), expected) << len;
    }
    EXPECT_EQ(header_error(datagram), "ok");
}

TEST(PacketHeader, CoalescedPacketsSplitInTurn) {
    std::vector<std::uint8_t> datagram;
    // Appends one encoded packet with a filler payload. A packet without a length field runs to
    // the end of the datagram, so the short header has to be appended last.
    auto append = [&datagram](const PacketHeader& h, std::size_t payload) {
        OutputBuffer out;
        const auto enc = encode_packet_header(h, out);
        if (enc.pn->has_length_field) {
            set_long_header_length(out, enc, enc.pn->length + payload);
        }
        out.resize(out.size() + payload, 0xee);
        datagram.insert(datagram.end(), out.begin(), out.end());
    };
    const ConnectionId dcid(from_hex("0102030405060708"));
    const ConnectionId scid(from_hex("aabb"));
    // Packet number 7 in one byte plus 40 payload bytes gives a length of 41, which is what lets
    // the decoder find the Handshake packet behind it.
    append(InitialHeader{1, dcid, scid, SharedBytes::copy_of("tok"), {}, {7, 1}}, 40);
    append(LongHeader{LongPacketType::Handshake, 1, dcid, scid, {}, {3, 2}}, 30);
    append(ShortHeader{true, false, dcid, {9, 1}}, 25);

    auto first = decode_packet_header(bytes_of(datagram), 8, kV1, false);
    ASSERT_TRUE(first);
    // Kind, token, space and ids are read from the partial result, before a key is involved.
    EXPECT_EQ(first->first.kind(), HeaderKind::Initial);
    EXPECT_EQ(first->first.initial_token().as_chars(), "tok");
    EXPECT_EQ(first->first.space(), PacketNumberSpace::Initial);
    ASSERT_TRUE(first->second);

    auto second = decode_packet_header(std::move(*first->second), 8, kV1, false);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first.space(), PacketNumberSpace::Handshake);
    EXPECT_EQ(second->first.src_cid(), scid);
    ASSERT_TRUE(second->second);

    auto third = decode_packet_header(std::move(*second->second), 8, kV1, false);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->first.kind(), HeaderKind::Short);
    EXPECT_EQ(third->first.dst_cid(), dcid);
    // The short packet takes all the remaining bytes, so nothing is left to decode.
    EXPECT_FALSE(third->second);
    auto done = complete_packet_decode(std::move(third->first), &kIdentity);
    ASSERT_TRUE(done);
    const auto& short_header = std::get<ShortHeader>(done->header);
    EXPECT_TRUE(short_header.spin);
    EXPECT_EQ(short_header.number, (TruncatedPacketNumber{9, 1}));
}

TEST(PacketHeader, DecodeErrors) {
    // Builds a version 1 Initial up to the destination id, whose length byte is taken from the
    // real byte count. The tail supplies the source id length, token length, length field and
    // payload.
    const auto initial = [](std::string_view dcid_hex, std::string_view tail) {
        auto v = from_hex("c000000001");
        const auto dcid = from_hex(dcid_hex);
        v.push_back(static_cast<std::uint8_t>(dcid.size()));
        v.insert(v.end(), dcid.begin(), dcid.end());
        const auto rest = from_hex(tail);
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    };
    // Two hex digits make a byte, so these are ids of 20 and 21 bytes. 20 is the longest allowed
    // in version 1; 21 must fail although all its bytes are present.
    const std::string cid20(40, 'a');
    const std::string cid21(42, 'b');
    // Each datagram breaks one rule. The 8-byte short packet has room for only 7 of the 8 id
    // bytes, and a tail ending in 40 starts a two-byte integer whose second byte is absent.
    const struct {
        std::vector<std::uint8_t> datagram;
        std::string error;
    } cases[] = {
        {{}, "invalid header: unexpected end of packet"},
        {from_hex("c0000000"), "invalid header: unexpected end of packet"},
        {from_hex("80000000010000"), "invalid header: fixed bit unset"},
        {from_hex("4001020304050607"), "invalid header: packet too small"},
        {from_hex("c00000000115aa"), "invalid header: malformed cid"},
        {initial(cid21, "00 00 00"), "invalid header: malformed cid"},
        {initial(cid20, "00 05 aa"), "invalid header: token out of bounds"},
        {initial(cid20, "00 00 05 aabbccddee"), "ok"},
        {initial(cid20, "00 00 05 aabbccdd"), "invalid header: packet too short to contain payload length"},
        {initial(cid20, "00"), "invalid header: unexpected end of packet"},
        {initial(cid20, "00 00 40"), "invalid header: unexpected end of packet"},
        {from_hex("c0000000020000000000"), "unsupported version 2"},
        {from_hex("c0ff00001d0000000000"), "unsupported version ff00001d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(header_error(c.datagram), c.error) << to_hex(c.datagram);
    }
    // An exact-length Initial has no rest; one byte more is the rest.
    auto exact = initial(cid20, "00 00 02 aabb");
    auto r = decode_packet_header(bytes_of(exact), 8, kV1, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->second);
    exact.push_back(0xcc);
    r = decode_packet_header(bytes_of(exact), 8, kV1, false);
    ASSERT_TRUE(r && r->second);
    EXPECT_EQ(r->second->size(), 1u);

    // The ids, 02aa and bb here, must be reported even for an unknown version, because a version
    // negotiation reply has to send them back swapped.
    const auto unsupported = decode_packet_header(bytes_of(from_hex("c0000000020202aa01bb00")), 8, kV1, false);
    ASSERT_FALSE(unsupported);
    ASSERT_NE(unsupported.error().unsupported_version(), nullptr);
    EXPECT_EQ(unsupported.error().unsupported_version()->dst_cid.to_string(), "02aa");
    EXPECT_EQ(unsupported.error().unsupported_version()->src_cid.to_string(), "bb");
}

TEST(PacketHeader, VersionNegotiationAndFixedBit) {
    OutputBuffer vn;
    const ConnectionId a(from_hex("0a0b")), b(from_hex("0c"));
    const std::array<std::uint32_t, 2> versions{1, 0xff00001d};
    // The first byte becomes 0x15 | 0xc0 = 0xd5. Passing kGreaseVersion makes the writer put
    // kGreaseVersionAlternate ahead of the listed versions, so the reply does not offer the
    // version it was given.
    write_version_negotiation(vn, 0x15, a, b, kGreaseVersion, versions);
    // The trigger's source id becomes the destination and the other way round.
    EXPECT_EQ(to_hex(vn), "d500000000010c020a0b0a1a2a4a00000001ff00001d");

    auto r = decode_packet_header(bytes_of(vn), 8, kV1, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first.kind(), HeaderKind::VersionNegotiation);
    // Version negotiation packets have no header protection, so completing one must work without a
    // key.
    auto packet = complete_packet_decode(std::move(r->first), nullptr);
    ASSERT_TRUE(packet);
    EXPECT_EQ(read_version_list(packet->payload.freeze()),
              (std::vector<std::uint32_t>{kGreaseVersionAlternate, 1, 0xff00001d}));

    // Turns 0xd5 into 0x95: still a long header, but without the fixed bit, which is accepted only
    // when the caller makes that bit optional.
    vn[0] &= ~0x40;
    EXPECT_EQ(header_error(vn), "invalid header: fixed bit unset");
    EXPECT_EQ(header_error(vn, 8, true), "ok");
}

// One byte follows the 8-byte id, enough for the first stage. The sample starts four bytes after
// the packet number begins, so the second stage has to fail rather than read past the end.
TEST(PacketHeader, ShortPacketTooShortForSample) {
    auto datagram = from_hex("400102030405060708ff");
    auto r = decode_packet_header(bytes_of(datagram), 8, kV1, false);
    ASSERT_TRUE(r);
    auto packet = complete_packet_decode(std::move(r->first), &kIdentity);
    ASSERT_FALSE(packet);
    EXPECT_EQ(packet.error().to_string(), "invalid header: packet too short to extract header protection sample");
}

TEST(PacketNumber, TruncationAndExpansion) {
    // The width must hold twice the distance from the largest acknowledged number. A distance of
    // 127 doubles to 254 and fits one byte; 128 doubles to 256 and needs two.
    const struct {
        std::uint64_t full;
        std::optional<std::uint64_t> largest_acked;
        std::uint8_t length;
    } truncations[] = {
        {127, std::nullopt, 1},  {128, std::nullopt, 2},  {0x10080, 0x10000, 2},
        {0xac5c02, 0xabe8b3, 2}, {0xace8fe, 0xabe8b3, 3}, {(1ull << 31) - 1, 0, 4},
    };
    for (const auto& t : truncations) {
        const auto pn = truncate_packet_number(t.full, t.largest_acked);
        ASSERT_TRUE(pn);
        EXPECT_EQ(pn->length, t.length) << t.full;
        // Expansion picks the candidate nearest the expected number, here the one right after the
        // largest acknowledged, or 1 when there is none.
        const std::uint64_t expected = t.largest_acked.value_or(0) + 1;
        EXPECT_EQ(expand_packet_number(*pn, expected), t.full) << t.full;
    }
    // Doubling 2^31 gives 2^32, which no longer fits the four-byte maximum, so truncation reports
    // failure.
    EXPECT_FALSE(truncate_packet_number(1ull << 31, 0));
    EXPECT_EQ(expand_packet_number({0x9b32, 2}, 0xa82f30eb), 0xa82f9b32u);
    // Wrapping forward and backward around the window.
    EXPECT_EQ(expand_packet_number({0x01, 1}, 0x1ff), 0x201u);
    // The candidate 0x2ff lies 0xfe above 0x201, more than half the window of 0x100, so one window
    // is subtracted to give 0x1ff.
    EXPECT_EQ(expand_packet_number({0xff, 1}, 0x201), 0x1ffu);
}

TEST(ConnectionId, TextForm) {
    EXPECT_EQ(ConnectionId(from_hex("00ff10")).to_string(), "00ff10");
    EXPECT_EQ(ConnectionId().to_string(), "");
    // Length is part of an id's identity: a single zero byte is not the empty id.
    EXPECT_NE(ConnectionId(from_hex("00")), ConnectionId());
}

}  // namespace
}  // namespace korvane::quic
