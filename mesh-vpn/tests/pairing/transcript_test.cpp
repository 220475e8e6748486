// The transcript digest: BLAKE3 keyed hashing checked with the official
// vectors, the transcript bytes frozen (both peers, and every later version,
// must build them exactly), and the comparison code.
#include "mesh_vpn/pairing/transcript.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "mesh_vpn/pairing/pairing_frame.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "support/flatc_tool.hpp"

namespace {

using namespace korvane::mesh_vpn::pairing;
using namespace korvane::test_support;
using korvane::mesh_vpn::errors::to_string;
using nlohmann::json;

// Gives two lowercase digits per byte, high nibble first, so 0x2c becomes "2c". The golden strings
// and the JSON vectors are compared as text in this form.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Each case is hashed twice: once by the one-shot function with its 32-byte result, and once
// through the keyed hasher with as much output as the vector lists.
TEST(PairingTranscript, KeyedHashMatchesTheOfficialBlake3Vectors) {
    std::ifstream file(std::string(KORVANE_TEST_DIR) + "/pairing/blake3_keyed_vectors.json");
    const json vectors = json::parse(file);
    const std::string key_text = vectors["key"];
    // The key is the text itself, its characters taken as raw bytes. The length is checked first
    // because the copy below has no bound of its own.
    ASSERT_EQ(key_text.size(), 32u);
    PairingKey key;
    std::copy(key_text.begin(), key_text.end(), key.begin());
    // With an empty list the loop would run no case and the test would pass without checking
    // anything.
    ASSERT_FALSE(vectors["cases"].empty());
    for (const auto& row : vectors["cases"]) {
        const std::size_t length = row["input_len"];
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> input(length);
        // The input counts 0 to 250 and starts again, so byte 251 is 0 and byte 252 is 1. The
        // listed hashes hold only for this pattern.
        for (std::size_t i = 0; i < length; ++i)
            input[i] = static_cast<std::uint8_t>(i % 251);
        const std::string expected = row["keyed_hash"];
        // BLAKE3 output can be extended, and a shorter output is a prefix of a longer one. The
        // first 64 hex digits are therefore the plain 32-byte hash.
        EXPECT_EQ(hex(korvane::relay::crypto::blake3_keyed_hash(key, input)), expected.substr(0, 64));
        // finalize fills the whole span it is given, so the buffer's size chooses the output
        // length: 128 expected digits would ask for 64 bytes.
        std::vector<std::uint8_t> extended(expected.size() / 2);
        korvane::relay::crypto::Blake3Hasher::keyed(key).update(input).finalize(extended);
        EXPECT_EQ(hex(extended), expected);
    }
}

// One complete set of valid inputs. Tests build a fresh one and change single fields, so a
// different result can be traced to that field. The nonces and the pair id start at different
// bytes (0x30, 0x40, 0x50), so swapping two of them shows in the frozen bytes.
struct TranscriptInputs {
    PairingInvitation invitation = sample_invitation();
    // The qualified name is needed: inside the struct, plain client_identity means this member and
    // not the fixture function.
    std::string client_identity = korvane::test_support::client_identity();
    std::string client_name = "Kitchen tablet";
    PairingKey client_nonce = filled_key(0x30);
    PairingId pair_id = filled_id(0x40);
    PairingKey host_nonce = filled_key(0x50);

    // Takes the same arguments in the same order as transcript(), so the two results belong
    // together and one can be checked against the other.
    auto digest() const {
        return pairing_transcript_digest(invitation, client_identity, client_name, client_nonce, pair_id, host_nonce);
    }
    auto transcript() const {
        return encode_pairing_transcript(invitation, client_identity, client_name, client_nonce, pair_id, host_nonce);
    }
};

// Built once from the inputs above and frozen: a change here breaks pairing
// between versions.
constexpr std::string_view kGoldenTranscript =
    "2c000000524c50412400240006000500000008000c00000010001400000018001c000000000000000000200024000000"
    "0008020078000000600000003800000010000000c00000008c0000007400000020000000505152535455565758595a5b"
    "5c5d5e5f606162636465666768696a6b6c6d6e6f20000000303132333435363738393a3b3c3d3e3f4041424344454647"
    "48494a4b4c4d4e4f10000000404142434445464748494a4b4c4d4e4f10000000101112131415161718191a1b1c1d1e1f"
    "0e0000004b69746368656e207461626c657400002b00000049564c34305a7435485352464d6b4c6858793672624c6650"
    "2d6e747158744d416c35594f42706942327849002b00000032356c66346c46703055484b756275366b72716748353875"
    "48733539394d73717746475138335f4d48353000";
constexpr std::string_view kGoldenDigest = "0133405470c8246638b079cae64830011564d65288dea5ea68eaf5b404fac849";
// The first four digest bytes, 01 33 40 54, read as a big-endian number are 20,136,020, which
// already has eight digits and so is the code unchanged.
constexpr std::string_view kGoldenCode = "20136020";

// Ties the parts together: inputs to bytes, bytes to digest, digest to code. A failure in the
// first comparison points to the encoding, one only in the later ones to the hashing or the code.
TEST(PairingTranscript, BytesAndDigestAreFrozen) {
    const TranscriptInputs inputs;
    const auto transcript = inputs.transcript();
    ASSERT_TRUE(transcript);
    EXPECT_EQ(hex(*transcript), kGoldenTranscript);
    const auto digest = inputs.digest();
    ASSERT_TRUE(digest);
    EXPECT_EQ(hex(digest->digest), kGoldenDigest);
    EXPECT_EQ(digest->code, kGoldenCode);
    EXPECT_EQ(digest->code, pairing_comparison_code(digest->digest));
    // The digest is the keyed hash of exactly these bytes. The invitation's secret enters only as
    // the key and is not a field of the transcript, as the decoded form below shows.
    EXPECT_EQ(digest->digest, korvane::relay::crypto::blake3_keyed_hash(inputs.invitation.secret, *transcript));

    // What the transcript holds, as flatc reads it.
    const json read = flatc_decode(schema_file("pairing/schema/pairing_frame"), *transcript);
    // The whole object is compared, so a field too many in the transcript fails as well as a
    // missing or changed one.
    const json expected = {{"version", 2},
                           {"kind", 8},
                           {"invitation_id", json_bytes(filled_id(0x10))},
                           {"pair_id", json_bytes(filled_id(0x40))},
                           {"client_nonce", json_bytes(filled_key(0x30))},
                           {"host_nonce", json_bytes(filled_key(0x50))},
                           {"host_identity", host_identity()},
                           {"client_identity", client_identity()},
                           {"client_name", "Kitchen tablet"}};
    EXPECT_EQ(read, expected);
    // It never passes as a message.
    const auto decoded = decode_pairing_frame(*transcript);
    ASSERT_FALSE(decoded);
    // The refusal is about the kind: the value 8 that the transcript carries is not accepted as a
    // message kind.
    EXPECT_EQ(to_string(decoded.error()), "VPN protocol error: invalid pairing kind");
}

// An input left out of the hash could differ between the two peers without their codes showing it,
// so each one is changed alone. Most rows flip a single bit, some in the first or last byte of an
// array, where a cut-off copy would show.
TEST(PairingTranscript, EveryInputChangesTheDigest) {
    const auto base = TranscriptInputs{}.digest();
    ASSERT_TRUE(base);
    const struct {
        const char* name;
        void (*change)(TranscriptInputs&);
    } rows[] = {
        {"host identity", [](TranscriptInputs& in) { in.invitation.host_identity = identity_text_of_seed(9); }},
        {"invitation id", [](TranscriptInputs& in) { in.invitation.invitation_id[15] ^= 1; }},
        {"secret", [](TranscriptInputs& in) { in.invitation.secret[0] ^= 0x80; }},
        {"client identity", [](TranscriptInputs& in) { in.client_identity = identity_text_of_seed(10); }},
        {"client name", [](TranscriptInputs& in) { in.client_name = "Kitchen tablet 2"; }},
        {"client nonce", [](TranscriptInputs& in) { in.client_nonce[31] ^= 1; }},
        {"pair id", [](TranscriptInputs& in) { in.pair_id[0] ^= 1; }},
        {"host nonce", [](TranscriptInputs& in) { in.host_nonce[7] ^= 1; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh set for each row keeps the changes from adding up.
        TranscriptInputs changed;
        row.change(changed);
        const auto digest = changed.digest();
        ASSERT_TRUE(digest);
        // For the secret the transcript bytes stay the same and only the key differs. The other
        // rows change the bytes that are hashed.
        EXPECT_NE(digest->digest, base->digest);
    }
    // The remaining time of an invitation is not part of it.
    TranscriptInputs later;
    later.invitation.remaining_millis = 5'000;
    // Compares the whole result, the code as well as the digest.
    EXPECT_EQ(*later.digest(), *base);
}

// The digest function checks the client's identity and name itself and returns an error in place
// of a digest. A bad identity is reported as a protocol error, a bad name as a configuration
// error.
TEST(PairingTranscript, RefusesClientValuesThatBreakTheirRules) {
    const struct {
        const char* name;
        void (*change)(TranscriptInputs&);
        std::string expected;
    } rows[] = {
        {"noncanonical client identity",
         [](TranscriptInputs& in) { in.client_identity = with_trailing_bit(in.client_identity); },
         "VPN protocol error: noncanonical pairing identity"},
        {"client name with a trailing space", [](TranscriptInputs& in) { in.client_name += " "; },
         "configuration error: device name is invalid"},
        {"client name with TOKEN=", [](TranscriptInputs& in) { in.client_name = "TOKEN=x"; },
         "configuration error: device name is invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TranscriptInputs changed;
        row.change(changed);
        const auto digest = changed.digest();
        ASSERT_FALSE(digest);
        EXPECT_EQ(to_string(digest.error()), row.expected);
    }
}

// The code is the first four digest bytes as a big-endian number, modulo 100,000,000, padded with
// zeros to eight digits. For example ff ff ff ff is 4,294,967,295, whose last eight digits are
// 94967295.
TEST(PairingTranscript, ComparisonCodeKeepsLeadingZeros) {
    const struct {
        std::array<std::uint8_t, 4> first;
        const char* code;
    } rows[] = {
        {{0x00, 0x00, 0x00, 0x2a}, "00000042"},
        {{0x00, 0x00, 0x00, 0x00}, "00000000"},
        {{0x05, 0xf5, 0xe1, 0xff}, "00000255"},  // 100,000,255
        {{0xff, 0xff, 0xff, 0xff}, "94967295"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // Only the first four bytes are replaced. The rest keep their fill, so a code that also
        // depended on later bytes would not match the rows.
        PairingKey digest = filled_key(0x99);
        std::ranges::copy(row.first, digest.begin());
        EXPECT_EQ(pairing_comparison_code(digest), row.code);
    }
}

}  // namespace
