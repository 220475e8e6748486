/*
 * Checks the wire envelope code in both directions: what build_wire_envelope writes is decoded
 * through the flatc helper, and buffers made by that helper or by a raw FlatBufferBuilder go to
 * the readers and the verifier. The raw builder serves where a test needs a stored default or a
 * missing required field. A view borrows from the bytes it was read from unless they were
 * misaligned, so the tests keep each source buffer in a local while its view is in use.
 */
#include "relay/wire/wire_envelope.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "relay/schema/generated/wire_envelope_generated.h"
#include "support/flatc_tool.hpp"

namespace korvane::relay::wire {
namespace {

using test::flatc_decode;
using test::flatc_encode;
using test::json_bytes;
using test::schema_file;

std::vector<std::uint8_t> to_vector(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> fixture(const std::string& json) {
    auto bytes = flatc_encode(schema_file("wire_envelope"), json);
    // An ASSERT needs a function returning void, so a failed encoding is recorded here with its
    // JSON and the empty vector still goes to the caller.
    EXPECT_FALSE(bytes.empty()) << json;
    return bytes;
}

TEST(WireEnvelopeBuild, FlatcReadsWhatWeBuild) {
    // sig and csig are both 64 bytes long, so their fill values differ: a builder that swapped
    // them would show in the decoded JSON.
    const std::vector<std::uint8_t> sig(64, 0xA5), data{1, 2, 3}, csig(64, 7), hop{9}, proof{8, 8};
    struct Row {
        WireEnvelopeFields fields;
        nlohmann::json expected;
    };
    const std::vector<Row> rows = {
        // The three always-written fields, even when empty; zero scalars are left out.
        {{.pub_key = "", .sig = {}, .data = {}, .cmd = 0, .ttl = 0},
         {{"pub_key", ""}, {"sig", nlohmann::json::array()}, {"data", nlohmann::json::array()}}},
        {{.pub_key = "signer",
          .sig = sig,
          .data = data,
          .target = "target",
          .csig = csig,
          .cpub = "signer",
          .cmd = 36,
          .ttl = 172800,
          .circuit_hop = hop,
          .circuit_proof = proof},
         {{"pub_key", "signer"},
          {"sig", json_bytes(sig)},
          {"data", json_bytes(data)},
          {"target", "target"},
          {"cmd", 36},
          {"csig", json_bytes(csig)},
          {"cpub", "signer"},
          {"ttl", 172800},
          {"circuit_hop", json_bytes(hop)},
          {"circuit_proof", json_bytes(proof)}}},
    };
    for (const auto& row : rows) {
        const auto built = build_wire_envelope(row.fields);
        EXPECT_EQ(flatc_decode(schema_file("wire_envelope"), built.bytes()), row.expected);
        auto view = read_envelope_view(built.bytes());
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ(view->pub_key, row.fields.pub_key);
        EXPECT_EQ(to_vector(view->data), to_vector(row.fields.data));
        // The builder leaves a zero command out, so the first row's 0 must come back as nullopt
        // and the second row's 36 as 36.
        EXPECT_EQ(view->cmd, row.fields.cmd == 0 ? std::nullopt : row.fields.cmd);
        EXPECT_EQ(view->target, row.fields.target);
        EXPECT_EQ(view->csig.has_value(), row.fields.csig.has_value());
        EXPECT_EQ(view->circuit_proof.has_value(), row.fields.circuit_proof.has_value());
        // Borrowed, not copied.
        EXPECT_FALSE(view->storage.is_copy());
        EXPECT_GE(view->data.data(), built.bytes().data());
    }
}

// The -1 row separates the three readers: the view passes -1 through, decode_envelope turns it
// into no TTL, and decode_envelope_checked fails with an error. A TTL of 0 reads as absent in all
// three.
TEST(WireEnvelopeRead, TtlPoliciesOfTheTwoDecoders) {
    struct Row {
        const char* json;
        std::optional<std::int32_t> view_ttl;      // read_envelope_view
        std::optional<std::int32_t> decoded_ttl;   // decode_envelope
        std::optional<std::string> checked_error;  // decode_envelope_checked
    };
    const std::vector<Row> rows = {
        {R"({"pub_key":"k"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"pub_key":"k","ttl":0})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"pub_key":"k","ttl":1})", 1, 1, std::nullopt},
        {R"({"pub_key":"k","ttl":-1})", -1, std::nullopt, "negative envelope TTL"},
    };
    for (const auto& row : rows) {
        const auto bytes = fixture(row.json);
        auto view = read_envelope_view(bytes);
        ASSERT_TRUE(view) << row.json;
        EXPECT_EQ(view->ttl, row.view_ttl) << row.json;
        auto decoded = decode_envelope(bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->ttl, row.decoded_ttl) << row.json;
        auto checked = decode_envelope_checked(bytes);
        if (row.checked_error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *row.checked_error);
        } else {
            ASSERT_TRUE(checked);
            EXPECT_EQ(checked->ttl, row.decoded_ttl);
        }
    }
}

TEST(WireEnvelopeRead, ZeroCommandWrittenExplicitlyReadsAsNone) {
    flatbuffers::FlatBufferBuilder b;
    // Without this the builder would drop a cmd equal to its default of 0, and the test would read
    // an absent field instead of a stored zero.
    b.ForceDefaults(true);
    const auto key = b.CreateString("k");
    b.Finish(schema::CreateWireEnvelope(b, key, 0, 0, 0, /*cmd=*/0));
    auto view = read_envelope_view({b.GetBufferPointer(), b.GetSize()});
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->cmd);
    EXPECT_TRUE(view->sig.empty());
    EXPECT_TRUE(view->data.empty());
    EXPECT_FALSE(view->csig);
}

TEST(WireEnvelopeRead, SessionEnvelopesAndDamagedBuffersAreRefused) {
    const auto session = fixture(R"({"pub_key":"k","sig":[],"session_authentication":{"version":1,"proofs":[)"
                                 R"({"session_id":[1],"tag":[2]},{"session_id":[3],"tag":[4]}]}})");
    // Verification passes, so the refusal below comes from the session rule in read_envelope_view
    // and not from a malformed buffer.
    EXPECT_TRUE(verify_wire_envelope(session, {}));
    auto refused = read_envelope_view(session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "session-authenticated envelope requires session validation");

    for (std::size_t n : {0u, 3u}) {
        auto short_buffer = read_envelope_view(std::span(session).first(n));
        ASSERT_FALSE(short_buffer);
        EXPECT_EQ(short_buffer.error(), "FlatBuffer envelope error: buffer is too short at WireEnvelope");
    }

    auto bad_key = fixture(R"({"pub_key":"kkkk"})");
    auto at = std::search(bad_key.begin(), bad_key.end(), std::begin("kkkk"), std::end("kkkk") - 1);
    // Patching in place leaves the length and offsets valid, so only the UTF-8 check can fail. The
    // key becomes 6B 6B ED 6B, and 6B cannot continue the sequence that ED opens.
    at[2] = 0xED;  // a lone surrogate lead
    auto utf8 = read_envelope_view(bad_key);
    ASSERT_FALSE(utf8);
    EXPECT_EQ(utf8.error(), "FlatBuffer envelope error: string is not valid UTF-8 at WireEnvelope.pub_key");
}

TEST(WireEnvelopeVerify, SessionProofFieldsFollowTheirRules) {
    // A proof without its tag, written below the generated builder.
    auto build = [](bool with_tag, bool with_sequence) {
        flatbuffers::FlatBufferBuilder b;
        const auto id = b.CreateVector(std::vector<std::uint8_t>(32, 1));
        const auto tag = b.CreateVector(std::vector<std::uint8_t>(32, 2));
        // Both vectors are finished before this call because a FlatBuffer table cannot have other
        // objects created while it is open. EndTable does not check required fields, so the tag
        // can stay out.
        const auto start = b.StartTable();
        b.AddOffset(schema::SessionProof::VT_SESSION_ID, id);
        if (with_sequence) b.AddElement<std::uint64_t>(schema::SessionProof::VT_SEQUENCE, 5, 0);
        if (with_tag) b.AddOffset(schema::SessionProof::VT_TAG, tag);
        const flatbuffers::Offset<schema::SessionProof> proof(b.EndTable(start));
        const auto proofs = b.CreateVector(&proof, 1);
        const auto auth = schema::CreateSessionAuthentication(b, 1, proofs);
        b.Finish(schema::CreateWireEnvelope(b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, auth));
        return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    };
    auto missing = verify_wire_envelope(build(false, true), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "required field is missing at WireEnvelope.session_authentication.proofs[0].tag");
    // Named so that it outlives root, which points into these bytes; the absent sequence then
    // reads as its default, 0.
    const auto no_sequence = build(true, false);
    ASSERT_TRUE(verify_wire_envelope(no_sequence, {}));
    const auto* root = schema::GetWireEnvelope(no_sequence.data());
    EXPECT_EQ(root->session_authentication()->proofs()->Get(0)->sequence(), 0u);
}

TEST(WireEnvelopeRead, MisalignedBytesReadFromAPrivateCopy) {
    const std::vector<std::uint8_t> data{4, 5, 6};
    const auto built = build_wire_envelope({.pub_key = "k", .sig = {}, .data = data, .ttl = 9});
    std::vector<std::uint8_t> shifted(built.size() + 1);
    // Starting one byte into an aligned heap block puts the root offset at an odd address, which
    // forces the copy.
    std::memcpy(shifted.data() + 1, built.bytes().data(), built.size());
    auto view = read_envelope_view(std::span(shifted).subspan(1));
    ASSERT_TRUE(view) << view.error();
    EXPECT_TRUE(view->storage.is_copy());
    EXPECT_EQ(to_vector(view->data), data);
    EXPECT_EQ(view->ttl, 9);
    auto copy = *view;  // shares the private bytes
    // Dropping the first view leaves the copy as the holder of the private bytes; its data would
    // dangle if the storage were not shared.
    view = {};
    EXPECT_EQ(to_vector(copy.data), data);
}

}  // namespace
}  // namespace korvane::relay::wire
