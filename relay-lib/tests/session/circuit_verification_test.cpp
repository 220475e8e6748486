// Circuit verification messages: the hop session context against golden
// bytes (digest by b3sum), the builders read back by flatc, the readers fed
// fixtures that flatc builds, and the opening of a hop's challenge offer as
// a hop written here from the format makes it.
#include "relay/session/circuit_verification.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/schema/generated/circuit_verification_generated.h"
#include "support/flatc_tool.hpp"

namespace korvane::relay::session {
namespace {

using crypto::testing::seeded_identity;
using crypto::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

const std::string kSchema = test::schema_file("circuit_verification");

std::string qualified(const char* table) {
    return std::string("korvane.relay.schema.") + table;
}

Bytes32 filled(std::uint8_t n) {
    Bytes32 out{};
    out.fill(n);
    return out;
}

std::string byte_list(std::size_t n, std::uint8_t value = 1) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + std::to_string(value);
    return out + "]";
}

Bytes fixture(const char* table, const std::string& json) {
    auto bytes = test::flatc_encode(kSchema, json, qualified(table));
    EXPECT_FALSE(bytes.empty()) << "flatc refused " << json;
    return bytes;
}

// A small context whose bytes are laid out by hand below.
const std::vector<std::string> kGoldenPath{"own", "r1", "r2"};

TEST(HopSessionContext, MatchesGoldenBytesAndDigest) {
    const auto bytes = encode_hop_session_context(kGoldenPath, "c-1", 0x0102030405060708, 1, 0xAABBCCDD);
    ASSERT_TRUE(bytes) << bytes.error();
    // Laid out by hand, back to front as a FlatBuffers builder writes: the
    // strings owner, recipient, circuit id, then the path's strings and
    // vector, then the table's fields largest first, descending slots.
    // clang-format off
    const Bytes golden = crypto::testing::from_hex(
        "1c000000"                          // root: the table at 28
        "000000000000"                      // padding to 8-byte alignment
        "1200" "2400"                       // vtable: 18 bytes, table of 36 bytes
        "0800" "0c00" "1000" "1c00"         // owner +8, recipient +12, circuit_id +16, circuit_generation +28
        "0600" "1400" "1800"                // hop_index +6, path +20, circuit_word +24
        "12000000"                          // table at 28: its vtable 18 bytes before
        "0000" "0100"                       // padding, hop_index 1
        "54000000" "48000000" "3c000000"    // owner at 120, recipient at 112, circuit_id at 104
        "10000000"                          // path at 64
        "ddccbbaa"                          // circuit_word
        "0807060504030201"                  // circuit_generation
        "03000000" "1c000000" "10000000" "04000000"  // path: 3 entries, at 96, 88 and 80
        "02000000" "7232" "00" "00"         // "r2", path entry 2
        "02000000" "7231" "00" "00"         // "r1", path entry 1
        "03000000" "6f776e" "00"            // "own", path entry 0
        "03000000" "632d31" "00"            // circuit_id "c-1"
        "02000000" "7232" "00" "00"         // recipient "r2"
        "03000000" "6f776e" "00");          // owner "own"
    // clang-format on
    EXPECT_EQ(to_hex(*bytes), to_hex(golden));

    auto digest = crypto::testing::run_with_input("b3sum --no-names", *bytes);
    digest.resize(64);
    const auto binding = hop_session_context(kGoldenPath, "c-1", 0x0102030405060708, 1, 0xAABBCCDD);
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->role, 1);
    EXPECT_EQ(to_hex(binding->context), digest);

    const auto json = test::flatc_decode(kSchema, *bytes, qualified("HopSessionContext"));
    EXPECT_EQ(json["owner"], "own");
    EXPECT_EQ(json["recipient"], "r2");
    EXPECT_EQ(json["circuit_id"], "c-1");
    EXPECT_EQ(json["circuit_generation"], 0x0102030405060708u);
    EXPECT_EQ(json["hop_index"], 1);
    EXPECT_EQ(json["path"], nlohmann::json(kGoldenPath));
    EXPECT_EQ(json["circuit_word"], 0xAABBCCDDu);
}

TEST(HopSessionContext, DependsOnEveryInputAndChecksThePath) {
    const auto context = [](std::span<const std::string> path, std::uint64_t hop, std::uint32_t word) {
        return hop_session_context(path, "circuit", 7, hop, word);
    };
    const std::vector<std::string> two{"owner", "relay"};
    ASSERT_TRUE(context(two, 0, 0));
    EXPECT_EQ(context(two, 0, 0)->context, context(two, 0, 0)->context);
    EXPECT_NE(context(two, 0, 0)->context, context(two, 0, 1)->context);
    EXPECT_NE(context(two, 0, 0)->context, hop_session_context(two, "circuit", 8, 0, 0)->context);
    EXPECT_NE(context(two, 0, 0)->context, hop_session_context(two, "circuit2", 7, 0, 0)->context);

    EXPECT_EQ(context({}, 0, 0).error(), "Missing session owner");
    EXPECT_EQ(context(std::vector<std::string>{"owner"}, 0, 0).error(), "Missing session recipient");
    EXPECT_EQ(context(two, 1, 0).error(), "Missing session recipient");
    std::vector<std::string> long_path(65538, "n");
    EXPECT_TRUE(context(long_path, 65535, 0));
    EXPECT_EQ(context(long_path, 65536, 0).error(), "Session hop index exceeds protocol range");
    long_path.resize(65537);
    EXPECT_EQ(context(long_path, 65536, 0).error(), "Missing session recipient") << "checked before the range";
}

TEST(HopSetupRequest, WritesItsCircuitWordEvenWhenZero) {
    const SessionBindingParameters binding{kHopSessionRole, filled(2)};
    const auto offer = build_hop_setup_request(kHopChallengeRequest, filled(1), binding, std::nullopt, 0);
    const auto json = test::flatc_decode(kSchema, offer, qualified("HopSetupRequest"));
    EXPECT_EQ(json["kind"], 1);
    EXPECT_EQ(json["request_id"], test::json_bytes(filled(1)));
    EXPECT_EQ(json["context"], test::json_bytes(filled(2)));
    EXPECT_FALSE(json.contains("session_certificate"));
    ASSERT_TRUE(json.contains("circuit_word"));
    EXPECT_EQ(json["circuit_word"], 0);

    const Bytes certificate{5, 6, 7};
    const auto finish = build_hop_setup_request(kHopSessionEstablishment, filled(1), binding, certificate, 9);
    const auto finished = test::flatc_decode(kSchema, finish, qualified("HopSetupRequest"));
    EXPECT_EQ(finished["kind"], 2);
    EXPECT_EQ(finished["session_certificate"], test::json_bytes(certificate));
    EXPECT_EQ(finished["circuit_word"], 9);
}

TEST(CircuitVerificationRequest, RoundTripsThroughFlatcAndOurReader) {
    const auto bytes = encode_circuit_verification_request(1, filled(3), "circuit-1", "endpoint", 2);
    const auto json = test::flatc_decode(kSchema, bytes);
    EXPECT_EQ(json["kind"], 1);
    EXPECT_EQ(json["setup_phase"], "Finish");
    EXPECT_EQ(json["circuit_id"], "circuit-1");
    const auto read = read_circuit_verification_request(bytes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->circuit_id, "circuit-1");
    EXPECT_EQ(read->endpoint, "endpoint");
    EXPECT_EQ(read->challenge, filled(3));
    EXPECT_EQ(read->setup_phase, CircuitSetupPhase::Finish);
    // Phase 0 is left out and reads as None.
    const auto plain = encode_circuit_verification_request(1, filled(3), "c", "e", 0);
    EXPECT_FALSE(test::flatc_decode(kSchema, plain).contains("setup_phase"));
    EXPECT_EQ(read_circuit_verification_request(plain)->setup_phase, CircuitSetupPhase::None);
}

// flatc builds no table without a required field; this one is built by hand.
Bytes request_without_endpoint() {
    using T = schema::CircuitVerificationRequest;
    flatbuffers::FlatBufferBuilder b;
    const auto challenge = b.CreateVector(Bytes(32, 1));
    const auto circuit = b.CreateString("c");
    const auto start = b.StartTable();
    b.AddOffset(T::VT_CIRCUIT_ID, circuit);
    b.AddOffset(T::VT_CHALLENGE, challenge);
    b.AddElement<std::uint8_t>(T::VT_KIND, 1, 0);
    b.Finish(flatbuffers::Offset<T>(b.EndTable(start)));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(CircuitVerificationRequest, RefusalRows) {
    const std::string challenge = byte_list(32);
    struct Row {
        const char* name;
        Bytes bytes;
        std::string text;
    };
    const std::vector<Row> rows{
        {"no kind",
         fixture("CircuitVerificationRequest",
                 R"({"challenge": )" + challenge + R"(, "circuit_id": "c", "endpoint": "e"})"),
         "Circuit verification payload is not a request"},
        {"kind 2",
         fixture("CircuitVerificationRequest",
                 R"({"kind": 2, "challenge": )" + challenge + R"(, "circuit_id": "c", "endpoint": "e"})"),
         "Circuit verification payload is not a request"},
        {"short challenge",
         fixture("CircuitVerificationRequest",
                 R"({"kind": 1, "challenge": )" + byte_list(31) + R"(, "circuit_id": "c", "endpoint": "e"})"),
         "Circuit verification challenge must be 32 bytes"},
        {"empty circuit id",
         fixture("CircuitVerificationRequest",
                 R"({"kind": 1, "challenge": )" + challenge + R"(, "circuit_id": "", "endpoint": "e"})"),
         "Circuit verification request has empty identity fields"},
        {"empty endpoint",
         fixture("CircuitVerificationRequest",
                 R"({"kind": 1, "challenge": )" + challenge + R"(, "circuit_id": "c", "endpoint": ""})"),
         "Circuit verification request has empty identity fields"},
        {"no endpoint", request_without_endpoint(),
         "Invalid circuit verification request: required field is missing at CircuitVerificationRequest.endpoint"},
    };
    for (const auto& row : rows) {
        const auto read = read_circuit_verification_request(row.bytes);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error(), row.text) << row.name;
    }
    // An unnamed phase is read; deciding on it is the acceptance's affair.
    const auto phase9 =
        fixture("CircuitVerificationRequest", R"({"kind": 1, "challenge": )" + challenge +
                                                  R"(, "circuit_id": "c", "endpoint": "e", "setup_phase": 9})");
    ASSERT_TRUE(read_circuit_verification_request(phase9));
    EXPECT_EQ(debug_form(read_circuit_verification_request(phase9)->setup_phase), "<UNKNOWN 9>");
    EXPECT_EQ(debug_form(CircuitSetupPhase::Offer), "Offer");
}

std::string receipt(std::uint8_t id, std::size_t response_bytes, std::size_t id_bytes = 32) {
    return R"({"request_id": )" + byte_list(id_bytes, id) + R"(, "response": )" + byte_list(response_bytes, 7) + "}";
}

Bytes response_fixture(const std::vector<std::string>& receipts, bool with_proof = true) {
    std::string list;
    for (const auto& r : receipts)
        list += (list.empty() ? "" : ",") + r;
    const std::string proof = with_proof ? R"("endpoint_proof": [4, 5], )" : "";
    return fixture("CircuitVerificationResponse", "{" + proof + R"("receipts": [)" + list + "]}");
}

TEST(CircuitVerificationResponse, ReaderRows) {
    const std::vector<std::string> six{receipt(1, 1), receipt(2, 2048), receipt(3, 0),
                                       receipt(4, 1), receipt(5, 1),    receipt(6, 1)};
    const auto bytes = response_fixture(six);
    const auto read = read_circuit_verification_response(bytes);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->receipts.size(), 6u);
    EXPECT_EQ(read->receipts[1].response.size(), 2048u) << "2,048 bytes is the largest response kept";
    EXPECT_EQ(read->receipts[2].request_id, filled(3)) << "in the endpoint's order";
    ASSERT_TRUE(read->endpoint_proof);
    EXPECT_EQ(Bytes(read->endpoint_proof->begin(), read->endpoint_proof->end()), (Bytes{4, 5}));

    const auto none = read_circuit_verification_response(response_fixture({}, false));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->endpoint_proof);
    EXPECT_TRUE(none->receipts.empty());

    auto seven = six;
    seven.push_back(receipt(7, 1));
    // Counted before any receipt's sizes are looked at.
    seven[0] = receipt(1, 3000);
    struct Row {
        const char* name;
        std::vector<std::string> receipts;
        std::string text;
    };
    const std::vector<Row> rows{
        {"7 receipts", seven, "Too many hop setup receipts"},
        {"2,049 bytes", {receipt(1, 1), receipt(2, 2049)}, "Invalid hop setup receipt size"},
        {"31-byte id", {receipt(1, 1, 31)}, "Invalid hop setup receipt size"},
        {"duplicate ids", {receipt(1, 1), receipt(2, 1), receipt(1, 5)}, "Duplicate hop setup receipt"},
    };
    for (const auto& row : rows) {
        const auto refused = read_circuit_verification_response(response_fixture(row.receipts));
        ASSERT_FALSE(refused) << row.name;
        EXPECT_EQ(refused.error(), row.text) << row.name;
    }
    // A receipt without its id, built by hand.
    flatbuffers::FlatBufferBuilder b;
    const auto answer = b.CreateVector(Bytes{1});
    const auto start = b.StartTable();
    b.AddOffset(schema::HopSetupReceipt::VT_RESPONSE, answer);
    const flatbuffers::Offset<schema::HopSetupReceipt> receipt(b.EndTable(start));
    b.Finish(schema::CreateCircuitVerificationResponse(b, 0, b.CreateVector(&receipt, 1)));
    const Bytes missing(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    EXPECT_EQ(read_circuit_verification_response(missing).error(),
              "required field is missing at CircuitVerificationResponse.receipts[0].request_id");
}

// The hop's side of the offer round, written from the format.
struct Offer {
    Bytes request_id = Bytes(32, 1);
    Bytes context = Bytes(32, 2);
    Bytes token = Bytes(32, 3);
    Bytes block_digest = Bytes(32, 4);
    std::optional<std::size_t> signature_size;
    bool garbage_challenge = false;

    Bytes build(const crypto::IdentityKey& hop, const crypto::IdentityKey& sealed_for) const {
        Bytes challenge{1, 2, 3};
        if (!garbage_challenge) {
            flatbuffers::FlatBufferBuilder b;
            const auto table = schema::CreateHopChallengeDirect(b, &request_id, &context, &token, &block_digest);
            b.Finish(table);
            challenge.assign(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        }
        const auto signature = hop.sign(challenge);
        Bytes signature_bytes(signature.begin(), signature.end());
        if (signature_size) signature_bytes.resize(*signature_size);
        flatbuffers::FlatBufferBuilder b;
        b.Finish(schema::CreateSignedHopChallengeDirect(b, &challenge, &signature_bytes));
        const Bytes offer(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        return crypto::seal_for_identity(sealed_for.public_key(), offer).value();
    }
};

TEST(HopChallengeOffer, OpensAnHonestOfferAndRefusesEveryTamperedOne) {
    const auto client = seeded_identity(91);
    const auto hop = seeded_identity(92);
    const auto other = seeded_identity(93);
    const SessionBindingParameters binding{kHopSessionRole, filled(2)};
    const auto open = [&](const Bytes& response) {
        return open_hop_challenge(response, client, hop.public_key(), filled(1), binding, filled(4));
    };
    const auto token = open(Offer{}.build(hop, client));
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, filled(3));

    // The same offer with both tables built by flatc.
    const auto challenge = fixture("HopChallenge", R"({"request_id": )" + byte_list(32, 1) + R"(, "context": )" +
                                                       byte_list(32, 2) + R"(, "challenge": )" + byte_list(32, 3) +
                                                       R"(, "block_digest": )" + byte_list(32, 4) + "}");
    const auto signature = hop.sign(challenge);
    const auto offer =
        fixture("SignedHopChallenge", R"({"challenge": )" + test::json_bytes(challenge).dump() + R"(, "signature": )" +
                                          test::json_bytes(signature).dump() + "}");
    EXPECT_EQ(open(crypto::seal_for_identity(client.public_key(), offer).value()), filled(3));

    struct Row {
        const char* name;
        Bytes response;
        std::string text;
    };
    const auto with = [&](auto change) {
        Offer offer;
        change(offer);
        return offer.build(hop, client);
    };
    const std::vector<Row> rows{
        {"sealed for another identity", Offer{}.build(hop, other), "Decrypt: authentication tag mismatch"},
        {"too short to open", Bytes(20, 0), "Payload too short"},
        {"63-byte signature", with([](Offer& o) { o.signature_size = 63; }), "Invalid challenge signature length"},
        {"signed by another key", Offer{}.build(other, client), "Signature verification failed"},
        {"another request id", with([](Offer& o) { o.request_id[0] ^= 1; }), "Hop challenge does not match its offer"},
        {"another context", with([](Offer& o) { o.context[31] ^= 1; }), "Hop challenge does not match its offer"},
        {"another block digest", with([](Offer& o) { o.block_digest[5] ^= 1; }),
         "Hop challenge does not match its offer"},
        {"31-byte request id", with([](Offer& o) { o.request_id.pop_back(); }),
         "Hop challenge does not match its offer"},
        {"31-byte token", with([](Offer& o) { o.token.pop_back(); }), "Invalid session setup token length"},
        {"unreadable challenge", with([](Offer& o) { o.garbage_challenge = true; }), "buffer is too short"},
    };
    for (const auto& row : rows) {
        const auto refused = open(row.response);
        ASSERT_FALSE(refused) << row.name;
        EXPECT_TRUE(refused.error().starts_with(row.text)) << row.name << ": " << refused.error();
    }
    EXPECT_EQ(parse_session_setup_token(Bytes(33, 0)).error(), "Invalid session setup token length");
}

}  // namespace
}  // namespace korvane::relay::session
