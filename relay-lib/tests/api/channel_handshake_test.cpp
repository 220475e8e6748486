/*
 * Tests the channel handshake codec by itself, without TLS, blocks or envelopes. Two builder
 * functions give a valid client opening and a valid relay answer, which are round-tripped, edited
 * into forbidden combinations for the writer, and compared with what flatc makes of them.
 * RawHandshake goes around the writer to feed the reader damaged tables. Reading gives a result in
 * two layers, so the tests tell bytes that are no handshake from a handshake that is refused.
 */
#include "relay/api/channel_handshake.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/schema/generated/channel_handshake_generated.h"
#include "support/pow_printing.hpp"

namespace korvane::relay::api {
namespace {

using Bytes = std::vector<std::uint8_t>;

// These have to be texts of real keys, since the reader refuses an identity such as "nobody".
const std::string client_id = crypto::testing::seeded_identity(1).text();
const std::string relay_id = crypto::testing::seeded_identity(2).text();

Challenge filled(std::uint8_t value) {
    Challenge c{};
    c.fill(value);
    return c;
}

// The rates and the work quantum are all above zero; a quantum of 0 makes the writer refuse the
// whole record.
BandwidthAssignmentRecord grant() {
    return BandwidthAssignmentRecord{.difficulty = pow::express(8),
                                     .total_bytes_per_second = 1'000'000,
                                     .upload_bytes_per_second = 1'000'000,
                                     .download_bytes_per_second = 1'000'000,
                                     .generation = 1,
                                     .valid_for_milliseconds = 60'000,
                                     .work_quantum_bytes = 4096};
}

// Phase, role and version are left at the record's defaults, which amount to phase 0, role 0 and
// version 2, as the flatc fixture at the end confirms.
ChannelHandshakeRecord client_opening() {
    return ChannelHandshakeRecord{.client_max_bytes_per_second = 12'500'000,
                                  .identity = client_id,
                                  .exporter_binding = filled(0xB1),
                                  .challenge = filled(0xC1)};
}

// An answer needs more than an opening: the expected peer, the echoed challenge and, for the relay
// role, an announcement with a port. The peer challenge 0xC1 is the challenge of client_opening(),
// while 0xC2 is the relay's own.
ChannelHandshakeRecord relay_answer() {
    return ChannelHandshakeRecord{.identity = relay_id,
                                  .expected_peer = client_id,
                                  .initial_bandwidth_assignment = grant(),
                                  .exporter_binding = filled(0xB1),
                                  .challenge = filled(0xC2),
                                  .relay_announcement = RelayAnnouncementRecord{443, true},
                                  .phase = ChannelHandshakePhase::Answer,
                                  .role = ChannelHandshakeRole::Relay,
                                  .peer_challenge = filled(0xC1)};
}

// A handshake table written field by field, for shapes the writer refuses.
struct RawHandshake {
    // The defaults describe a client's opening, so a row names just the fields it changes.
    std::uint16_t version = 2;
    std::uint8_t phase = 0;
    std::uint8_t role = 0;
    std::optional<std::string> identity = client_id;
    // Only the lengths vary; the contents are filler bytes. The valid length is 32, which the rows
    // approach from both sides with 31 and 33.
    std::size_t binding_len = 32;
    std::size_t challenge_len = 32;
    std::optional<std::size_t> peer_challenge_len = {};
    const char* identifier = "RLCH";

    // Strings and vectors are created before StartTable because FlatBuffers does not allow another
    // object to be built while a table is open.
    Bytes encode() const {
        flatbuffers::FlatBufferBuilder builder;
        // The null offset is only a placeholder: the same condition below keeps it from being
        // added to the table.
        const auto id = identity ? builder.CreateString(*identity) : flatbuffers::Offset<flatbuffers::String>();
        const auto binding = builder.CreateVector(Bytes(binding_len, 1));
        const auto challenge = builder.CreateVector(Bytes(challenge_len, 2));
        const auto peer = peer_challenge_len ? builder.CreateVector(Bytes(*peer_challenge_len, 3))
                                             : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>();
        flatbuffers::uoffset_t start = builder.StartTable();
        // FlatBuffers leaves out a scalar equal to the default given as the last argument. With 0
        // there, phase 0 and role 0 are not stored, while version 2 is.
        builder.AddElement<std::uint16_t>(schema::ChannelHandshake::VT_VERSION, version, 0);
        builder.AddElement<std::uint8_t>(schema::ChannelHandshake::VT_PHASE, phase, 0);
        builder.AddElement<std::uint8_t>(schema::ChannelHandshake::VT_ROLE, role, 0);
        if (identity) builder.AddOffset(schema::ChannelHandshake::VT_IDENTITY, id);
        builder.AddOffset(schema::ChannelHandshake::VT_EXPORTER_BINDING, binding);
        builder.AddOffset(schema::ChannelHandshake::VT_CHALLENGE, challenge);
        if (peer_challenge_len) builder.AddOffset(schema::ChannelHandshake::VT_PEER_CHALLENGE, peer);
        // EndTable does not check for required fields, so a table without an identity can still be
        // finished. Finish then places the four identifier characters right after the root offset.
        builder.Finish(flatbuffers::Offset<schema::ChannelHandshake>(builder.EndTable(start)), identifier);
        // Copies the bytes out, since the buffer belongs to the builder and is gone when this
        // method returns.
        return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
    }
};

// Gives "read" on success and otherwise the error's message, so a row can state the exact reason
// for a refusal.
std::string read_outcome(const Bytes& bytes) {
    const auto read = read_channel_handshake(bytes);
    if (!read) {
        return "not a handshake";
    }
    return *read ? "read" : message(read->error());
}

TEST(ChannelHandshakeCodec, RoundTrips) {
    for (const auto& record : {client_opening(), relay_answer()}) {
        const auto bytes = encode_channel_handshake(record);
        ASSERT_TRUE(bytes) << message(bytes.error());
        // Bytes 0 to 3 hold the root offset of the FlatBuffer, so the identifier is at 4 to 7.
        EXPECT_TRUE(std::equal(bytes->begin() + 4, bytes->begin() + 8, "RLCH"));
        const auto read = read_channel_handshake(*bytes);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, record);
    }
}

TEST(ChannelHandshakeCodec, ReaderRefusals) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::string expected;
    };
    // Seven bytes are too few for root offset and identifier, which take 8. Versions 1 and 3 are
    // read like 2, so the codec does not refuse by version. The rows with phase 2 or role 2 also
    // have a 31-byte binding: the message they expect shows that phase and role are checked before
    // lengths. The 33-byte peer challenge uses phase 1 so that the rule for openings does not
    // apply.
    const Row rows[] = {
        {"7 bytes", Bytes(7, 0), "not a handshake"},
        {"another identifier", RawHandshake{.identifier = "RLCX"}.encode(), "not a handshake"},
        {"version 1", RawHandshake{.version = 1}.encode(), "read"},
        {"version 3", RawHandshake{.version = 3}.encode(), "read"},
        {"phase 2 before lengths", RawHandshake{.phase = 2, .binding_len = 31}.encode(),
         "invalid channel handshake phase"},
        {"role 2 before lengths", RawHandshake{.role = 2, .binding_len = 31}.encode(),
         "invalid channel handshake role"},
        {"binding 31", RawHandshake{.binding_len = 31}.encode(), "invalid channel exporter binding"},
        {"binding 33", RawHandshake{.binding_len = 33}.encode(), "invalid channel exporter binding"},
        {"challenge 31", RawHandshake{.challenge_len = 31}.encode(), "invalid channel handshake challenge"},
        {"peer challenge 33", RawHandshake{.phase = 1, .peer_challenge_len = 33}.encode(),
         "invalid channel handshake peer challenge"},
        {"opening with a peer challenge", RawHandshake{.peer_challenge_len = 32}.encode(),
         "invalid channel handshake peer challenge"},
        {"identity that is no key", RawHandshake{.identity = "nobody"}.encode(), "invalid channel handshake identity"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_outcome(row.bytes), row.expected);
    }
    // The identifier matches, so this counts as a handshake, but a malformed one: the outer value
    // is present and the inner one holds the error.
    const auto missing = read_channel_handshake(RawHandshake{.identity = std::nullopt}.encode());
    ASSERT_TRUE(missing && !*missing);
    EXPECT_EQ(missing->error().kind, ChannelHandshakeError::Kind::Malformed);
    // Only the beginning is compared, leaving the detail that follows it free to change.
    EXPECT_TRUE(message(missing->error()).starts_with("malformed channel handshake: "));
    EXPECT_TRUE(debug_form(missing->error()).starts_with("Malformed(")) << debug_form(missing->error());
}

TEST(ChannelHandshakeCodec, CombinationRules) {
    using K = ChannelHandshakeError::Kind;
    // Takes the record by value, so each edit starts from a valid one. It returns the kind of
    // error, or nothing if the record was encoded.
    const auto refused = [](ChannelHandshakeRecord record, auto edit) -> std::optional<K> {
        edit(record);
        const auto encoded = encode_channel_handshake(record);
        return encoded ? std::nullopt : std::optional(encoded.error().kind);
    };
    const auto opening = [&](auto edit) { return refused(client_opening(), edit); };
    const auto answer = [&](auto edit) { return refused(relay_answer(), edit); };
    // A limit of 0 is not the same as no limit given: the field may be absent, but not zero. The
    // next two checks keep each bandwidth field on its own side, the limit in the client's opening
    // and the grant in the relay's answer.
    EXPECT_EQ((opening([](auto& r) { r.client_max_bytes_per_second = 0; })), K::InvalidBandwidthControl);
    EXPECT_EQ((opening([](auto& r) { r.initial_bandwidth_assignment = grant(); })), K::InvalidBandwidthControl);
    EXPECT_EQ((answer([](auto& r) { r.client_max_bytes_per_second = 5; })), K::InvalidBandwidthControl);
    EXPECT_EQ((answer([](auto& r) { r.initial_bandwidth_assignment->work_quantum_bytes = 0; })),
              K::InvalidBandwidthControl);
    EXPECT_EQ((opening([](auto& r) { r.identity = ""; })), K::InvalidIdentity);
    EXPECT_EQ((answer([](auto& r) { r.expected_peer = ""; })), K::InvalidExpectedPeer);
    EXPECT_EQ((opening([](auto& r) { r.peer_challenge = filled(1); })), K::InvalidPeerChallenge);
    // An answer without an expected peer is reported as InvalidPeerChallenge, whereas an empty
    // text in that field gives InvalidExpectedPeer.
    EXPECT_EQ((answer([](auto& r) { r.expected_peer.reset(); })), K::InvalidPeerChallenge);
    EXPECT_EQ((answer([](auto& r) { r.relay_announcement.reset(); })), K::MissingRelayAnnouncement);
    // The announcement is present here but has no port, which is a different error from a missing
    // announcement.
    EXPECT_EQ((answer([](auto& r) { r.relay_announcement->listening_port.reset(); })), K::InvalidRelayAnnouncement);
    EXPECT_EQ((opening([](auto& r) {
                  r.relay_announcement = RelayAnnouncementRecord{80, false};
              })),
              K::UnexpectedRelayAnnouncement);
    // The control case: an unedited opening encodes, so the refusals above are due to the edits.
    EXPECT_EQ((opening([](auto&) {})), std::nullopt);
}

}  // namespace
}  // namespace korvane::relay::api

#include "support/flatc_tool.hpp"

namespace korvane::relay::api {
namespace {

// flatc, an independent FlatBuffers implementation, reads our buffers and
// builds buffers for our reader.
TEST(ChannelHandshakeInterop, FlatcReadsOursAndWeReadFlatcs) {
    const auto ours = *encode_channel_handshake(relay_answer());
    // The schema file tells flatc the field names, so the checks below look up values by schema
    // name and not by the names in the record.
    const auto json = test::flatc_decode(test::schema_file("channel_handshake"), ours);
    ASSERT_FALSE(json.is_null());
    EXPECT_EQ(json["version"], 2);
    EXPECT_EQ(json["phase"], 1);
    EXPECT_EQ(json["role"], 1);
    EXPECT_EQ(json["identity"], relay_id);
    EXPECT_EQ(json["expected_peer"], client_id);
    EXPECT_EQ(json["relay_announcement"]["listening_port"], 443);
    EXPECT_EQ(json["relay_announcement"]["publicly_discoverable"], true);
    // The schema name for the record's total_bytes_per_second.
    EXPECT_EQ(json["initial_bandwidth_assignment"]["assigned_bytes_per_second"], 1'000'000);
    // pow::express(8) is stored as two fields, the number 8 and a marker of 1.
    EXPECT_EQ(json["initial_bandwidth_assignment"]["n_bits"], 8);
    EXPECT_EQ(json["initial_bandwidth_assignment"]["express"], 1);
    // An absent limit must be left out and not written as 0, a value the writer itself refuses.
    EXPECT_FALSE(json.contains("client_max_bytes_per_second"));

    // The same opening as client_opening() except for the limit, 9000 in place of 12,500,000,
    // which expected takes over below. Optional fields are simply left out.
    nlohmann::json fixture = {
        {"version", 2},
        {"phase", 0},
        {"role", 0},
        {"identity", client_id},
        {"exporter_binding", test::json_bytes(filled(0xB1))},
        {"challenge", test::json_bytes(filled(0xC1))},
        {"client_max_bytes_per_second", 9000},
    };
    const auto theirs = test::flatc_encode(test::schema_file("channel_handshake"), fixture.dump());
    ASSERT_FALSE(theirs.empty());
    auto expected = client_opening();
    expected.client_max_bytes_per_second = 9000;
    const auto read = read_channel_handshake(theirs);
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
    // on a successful read; the condition covers the case where there is no inner result to ask.
    ASSERT_TRUE(read && *read) << (read ? message(read->error()) : "not a handshake");
    EXPECT_EQ(**read, expected);
}

}  // namespace
}  // namespace korvane::relay::api
