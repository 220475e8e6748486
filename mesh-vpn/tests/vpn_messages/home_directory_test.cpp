// Home directory frames against flatc as an independent codec: flatc builds
// the frames our decoders read (a union tag without its table, which flatc
// will not write, is built by hand) and reads back what our encoders write.
// Every rule of both directions as a table, and round trips.
#include "mesh_vpn/vpn_messages/home_directory.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "mesh_vpn/vpn_messages/schema/generated/home_directory_generated.h"
#include "support/flatc_tool.hpp"
#include "support/test_identities.hpp"
#include "vpn_messages/json_fixtures.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;
using E = HomeDirectoryError;
using korvane::test_support::flatc_decode;
using korvane::test_support::flatc_encode;
using korvane::test_support::identity_text_of_seed;
using korvane::test_support::json_bytes;
using korvane::test_support::outcome;
using korvane::test_support::with;
using nlohmann::json;
namespace fb = flatbuffers;
namespace crypto = korvane::relay::crypto;

// Building fixtures and reading encoded frames both go through this one schema, which holds the
// payloads of both directions in a single union.
const std::string kSchema = korvane::test_support::schema_file("vpn_messages/schema/home_directory");

// Gives a row's expected column the same wording that outcome() returns for a failed call, so one
// string comparison covers both success and the exact error.
std::string text(E error) {
    return std::string(to_string(error));
}

// Turns identity text into the raw 32 key bytes a frame carries. value() throws when the text does
// not parse, so this is for identities known to be valid; bad ones are made by editing the JSON
// afterwards.
crypto::PublicKeyBytes key_of(const std::string& identity) {
    return crypto::parse_identity_public_key(identity).value().bytes();
}

// The frame carries an identity as an array of byte numbers, not as its text, so a fixture can be
// made one byte short by erasing an element.
json identity_json(const std::string& identity) {
    return json_bytes(key_of(identity));
}

// 32 bytes that are no Ed25519 point: the first y that has no x.
json invalid_point() {
    // Bytes 1 to 31 stay zero and only the first byte counts up from 2. The loop has no bound of
    // its own: it ends at the first value the key parser refuses, which comes early because about
    // half of all y values have no matching x.
    crypto::PublicKeyBytes bytes{};
    for (std::uint8_t y = 2;; ++y) {
        bytes[0] = y;
        if (!crypto::parse_public_key_bytes(bytes)) return json_bytes(bytes);
    }
}

// Seeds 1 and 2 are kept for the recipient and the host. The generated members start at seed 10,
// so an ordinary list never trips the rule against listing either of them.
const std::string kOwn = identity_text_of_seed(1);
const std::string kHost = identity_text_of_seed(2);

// One valid member that a row can spoil through the patch: {"role": 4} replaces the role, and
// {"role": null} drops the field so that the decoder sees it as absent.
json member(std::uint8_t seed, const json& patch = json::object()) {
    json out = {{"identity", identity_json(identity_text_of_seed(seed))},
                {"display_name", "Device " + std::to_string(seed)},
                {"role", 1}};
    out.merge_patch(patch);
    return out;
}

// Member i takes seed 10 + i, so 129 members use seeds 10 to 138, all different. The cast to one
// byte would wrap at i = 246, and a list of 248 would then contain seed 1, the recipient.
json members(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(member(static_cast<std::uint8_t>(10 + i)));
    return list;
}

// The root patch touches only the envelope, such as the version. Changes to the payload have to be
// merged before it is passed in, as the three makers below do.
json frame(std::string_view type, const json& payload, const json& root_patch = json::object()) {
    json out = {{"version", 1}, {"payload_type", type}, {"payload", payload}};
    out.merge_patch(root_patch);
    return out;
}

// A valid directory of two members. A merge patch replaces an array as a whole, so a row that
// patches "members" supplies the complete list and does not add to seeds 10 and 11.
json directory(const json& patch = json::object()) {
    json payload = {{"revision", 3}, {"sharing", 1}, {"members", json::array({member(10), member(11)})}};
    payload.merge_patch(patch);
    return frame("Directory", payload);
}

// The request id is a 7 followed by fifteen zeros. The target is seed 10, which differs from the
// sender the host test uses, so the unpatched request passes the self-introduction rule.
json introduction_request(const json& patch = json::object()) {
    json payload = {{"request_id", json_bytes(std::array<std::uint8_t, 16>{7})},
                    {"target", identity_json(identity_text_of_seed(10))}};
    payload.merge_patch(patch);
    return frame("IntroductionRequest", payload);
}

// A refused introduction by default. Removing "refusal" with a null patch turns it into a granted
// one, since a grant is expressed by the field's absence.
json introduction_result(const json& patch = json::object()) {
    json payload = {{"request_id", json_bytes(std::array<std::uint8_t, 16>{7})}, {"refusal", 2}};
    payload.merge_patch(patch);
    return frame("IntroductionResult", payload);
}

// A fixture flatc refuses makes the running test fail here as well, so a broken fixture is not
// mistaken for a decoder's refusal.
Bytes build(const json& message) {
    return korvane::test_support::build_fixture(kSchema, message);
}

// Copies the bytes out because the builder owns its buffer, and the frame has to outlive the
// builder in the loop that makes one builder per attempt.
Bytes finished(const fb::FlatBufferBuilder& builder) {
    return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// 129 members make 131 tables with the root and the directory, which the
// verifier's table limit (130) refuses before the members are counted.
TEST(HomeDirectory, ClientDecoderRules) {
    // The lists below each spoil one identity in an otherwise valid list, so that the expected
    // error can come from that identity alone.
    json with_own = members(2);
    with_own[1]["identity"] = identity_json(kOwn);
    json with_host = members(2);
    with_host[0]["identity"] = identity_json(kHost);
    json twice = members(2);
    // Only the identity is copied; the display names remain "Device 10" and "Device 11". The
    // duplicate rule therefore has to compare identities and not whole members.
    twice[1]["identity"] = twice[0]["identity"];
    json short_identity = members(1);
    // Erasing index 31 removes the last of 32 bytes. The length is then wrong, while the next list
    // keeps 32 bytes and fails on the curve check; both end in the same error.
    short_identity[0]["identity"].erase(31);
    json off_curve = members(1);
    off_curve[0]["identity"] = invalid_point();
    // Rows come in pairs around a limit where there is one: 128 members make 130 tables and pass,
    // 129 make 131 and fail. Sharing state 4 is given an empty list so that no rule about members
    // can be the cause of its error.
    const struct {
        std::string name;
        json message;
        std::string expected;
    } rows[] = {
        {"directory", directory(), "ok"},
        {"version 2", frame("Directory", directory()["payload"], {{"version", 2}}), text(E::UnsupportedVersion)},
        {"no version", frame("Directory", directory()["payload"], {{"version", nullptr}}), text(E::UnsupportedVersion)},
        {"introduction request", introduction_request(), text(E::WrongDirection)},
        {"revision 0", directory({{"revision", nullptr}}), text(E::InvalidRevision)},
        {"unavailable sharing with a member", directory({{"sharing", 2}, {"members", members(1)}}),
         text(E::SharingUnavailable)},
        {"unavailable sharing without members", directory({{"sharing", 2}, {"members", json::array()}}), "ok"},
        {"no sharing state", directory({{"sharing", nullptr}}), text(E::MalformedFrame)},
        {"sharing state 4", directory({{"sharing", 4}, {"members", json::array()}}), text(E::MalformedFrame)},
        {"128 members", directory({{"members", members(128)}}), "ok"},
        {"129 members", directory({{"members", members(129)}}), text(E::MalformedFrame)},
        {"the recipient listed", directory({{"members", with_own}}), text(E::ListsRecipientOrHost)},
        {"the host listed", directory({{"members", with_host}}), text(E::ListsRecipientOrHost)},
        {"a member twice", directory({{"members", twice}}), text(E::DuplicateMember)},
        {"31-byte identity", directory({{"members", short_identity}}), text(E::InvalidMemberIdentity)},
        {"identity off the curve", directory({{"members", off_curve}}), text(E::InvalidMemberIdentity)},
        {"257-byte name",
         directory({{"members", json::array({member(10, {{"display_name", std::string(257, 'n')}})})}}),
         text(E::InvalidDisplayName)},
        {"name naming an address",
         directory({{"members", json::array({member(10, {{"display_name", "printer 192.168.1.9"}})})}}),
         text(E::InvalidDisplayName)},
        {"no role", directory({{"members", json::array({member(10, {{"role", nullptr}})})}}), text(E::MalformedFrame)},
        {"role 4", directory({{"members", json::array({member(10, {{"role", 4}})})}}), text(E::MalformedFrame)},
        {"introduction result", introduction_result(), "ok"},
        {"granted introduction", introduction_result({{"refusal", nullptr}}), "ok"},
        {"refusal 5", introduction_result({{"refusal", 5}}), text(E::MalformedFrame)},
        {"15-byte request id", introduction_result({{"request_id", json_bytes(std::array<std::uint8_t, 15>{7})}}),
         text(E::MalformedFrame)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The decoder is told who receives the frame and which host sent it, because neither may
        // appear among the members. Introduction results go through the same call.
        EXPECT_EQ(outcome(decode_home_directory_for_client(build(row.message), kOwn, kHost)), row.expected);
    }
}

TEST(HomeDirectory, HostDecoderRules) {
    // The sender is passed to the decoder beside the frame and is not a field of it. One row uses
    // the same identity as the target to reach the self-introduction rule.
    const std::string sender = identity_text_of_seed(5);
    // The two payloads that travel to the client are valid frames here and still refused, for
    // their direction. A bad target gets the same error as a bad member identity, while a short
    // request id counts as a malformed frame.
    const struct {
        std::string name;
        json message;
        std::string expected;
    } rows[] = {
        {"introduction request", introduction_request(), "ok"},
        {"directory", directory(), text(E::WrongDirection)},
        {"introduction result", introduction_result(), text(E::WrongDirection)},
        {"its own sender", introduction_request({{"target", identity_json(sender)}}), text(E::SelfIntroduction)},
        {"31-byte target", introduction_request({{"target", json_bytes(std::array<std::uint8_t, 31>{})}}),
         text(E::InvalidMemberIdentity)},
        {"target off the curve", introduction_request({{"target", invalid_point()}}), text(E::InvalidMemberIdentity)},
        {"15-byte request id", introduction_request({{"request_id", json_bytes(std::array<std::uint8_t, 15>{})}}),
         text(E::MalformedFrame)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(decode_home_directory_for_host(build(row.message), sender)), row.expected);
    }
}

TEST(HomeDirectory, FrameLimits) {
    // A payload type without its payload, which flatc will not write.
    fb::FlatBufferBuilder builder;
    // AddElement leaves out a value equal to its default, so passing 1 with default 0 makes sure
    // both fields are really stored. The payload's own offset is never added, which leaves a tag
    // that points to nothing.
    const auto start = builder.StartTable();
    builder.AddElement<std::uint16_t>(schema::HomeDirectoryFrame::VT_VERSION, 1, 0);
    builder.AddElement<std::uint8_t>(schema::HomeDirectoryFrame::VT_PAYLOAD_TYPE, 1, 0);
    builder.Finish(fb::Offset<schema::HomeDirectoryFrame>(builder.EndTable(start)), "RLHD");
    EXPECT_EQ(outcome(verify_home_directory_frame(finished(builder))), text(E::MalformedFrame));

    // A frame padded to exactly the limit by one long name passes the size
    // and verifier steps.
    Bytes at_limit;
    // The search starts 160 bytes short to leave room for the tables, the identity and the
    // offsets. Alignment padding makes the size grow in steps, so several name lengths can give
    // the same size before the limit is hit.
    for (std::size_t length = kMaxDirectoryFrameBytes - 160; at_limit.size() != kMaxDirectoryFrameBytes; ++length) {
        fb::FlatBufferBuilder padded;
        // FlatBuffers cannot nest one object inside another under construction, so the identity
        // and name come first, then the member, the list, the directory and the root.
        const auto identity = padded.CreateVector(key_of(identity_text_of_seed(10)).data(), 32);
        const auto name = padded.CreateString(std::string(length, 'n'));
        const auto list = padded.CreateVector(std::vector{schema::CreateDirectoryMember(padded, identity, name, 1)});
        const auto payload = schema::CreateDirectory(padded, 1, 1, list).Union();
        padded.Finish(schema::CreateHomeDirectoryFrame(padded, 1, schema::DirectoryPayload::Directory, payload),
                      "RLHD");
        at_limit = finished(padded);
        // Without this check a step that jumped over the limit would leave the loop running for
        // ever, because it stops only on an exact match.
        ASSERT_LE(at_limit.size(), kMaxDirectoryFrameBytes);
    }
    // Only the verifying step is called. The full client decoder would go on to refuse this name,
    // which is far beyond the longest display name.
    EXPECT_EQ(outcome(verify_home_directory_frame(at_limit)), "ok");
    Bytes over = at_limit;
    // One spare byte at the end is enough: the limit is on the whole frame received, and the error
    // is about size and not about structure.
    over.push_back(0);
    EXPECT_EQ(outcome(verify_home_directory_frame(over)), text(E::FrameTooLarge));
    // The identifier sits in bytes 4 to 7, so a frame of 7 bytes cannot hold it and is reported as
    // no directory frame instead of a malformed one.
    EXPECT_EQ(outcome(verify_home_directory_frame(Bytes(at_limit.begin(), at_limit.begin() + 7))),
              text(E::NotDirectoryFrame));
    Bytes other = build(directory());
    // Index 7 is the last letter of the identifier, so this also shows that all four letters are
    // compared and not just a prefix.
    other[7] = 'X';
    EXPECT_EQ(outcome(verify_home_directory_frame(other)), text(E::NotDirectoryFrame));
}

TEST(HomeDirectory, DirectoriesRoundTrip) {
    std::vector<HomeDirectoryMember> list = {
        {identity_text_of_seed(10), "Laptop", HomeMemberRole::Owner},
        {identity_text_of_seed(11), "Phone", HomeMemberRole::Member},
        {identity_text_of_seed(12), "Tablet", HomeMemberRole::Administrator},
    };
    // An initial size of 64 bytes is less than the 96 bytes of the three identities alone, so the
    // builder has to grow while the directory is encoded.
    fb::FlatBufferBuilder builder(64);
    auto encoded = encode_home_directory(builder, 9, HomeSharingState::Available, list);
    ASSERT_TRUE(encoded) << outcome(encoded);
    json expected = frame("Directory", {{"revision", 9}, {"sharing", 1}, {"members", json::array()}});
    for (const auto& m : list) {
        // Roles on the wire are one higher than the enum's values, so enum value 0 travels as 1.
        // This keeps a missing role, which the decoder refuses, apart from a real one.
        expected["payload"]["members"].push_back({{"identity", identity_json(m.identity)},
                                                  {"display_name", m.display_name},
                                                  {"role", static_cast<int>(m.role) + 1}});
    }
    EXPECT_EQ(flatc_decode(kSchema, *encoded), expected);
    auto decoded = decode_home_directory_for_client(*encoded, kOwn, kHost);
    ASSERT_TRUE(decoded) << outcome(decoded);
    // std::get throws if the decoder chose the other payload type. The comparison covers the
    // revision, the sharing state and the members in their order.
    EXPECT_EQ(std::get<HomeDirectory>(*decoded), (HomeDirectory{9, HomeSharingState::Available, list}));

    // The builder is reset: a second directory on it holds nothing of the first.
    auto hidden = encode_home_directory(builder, 10, HomeSharingState::Hidden, {});
    ASSERT_TRUE(hidden);
    EXPECT_EQ(decode_home_directory_for_client(*hidden, kOwn, kHost).value(),
              HomeDirectoryForClient(HomeDirectory{10, HomeSharingState::Hidden, {}}));

    // 129 distinct members, one above the limit. The encoder counts them itself and names the
    // reason, whereas the decoder meets the same number as a malformed frame through the table
    // limit.
    std::vector<HomeDirectoryMember> many;
    for (int i = 0; i < 129; ++i)
        many.push_back({identity_text_of_seed(static_cast<std::uint8_t>(10 + i)), "Device", HomeMemberRole::Member});
    // An identity has exactly one accepted spelling: unpadded and in the URL-safe alphabet. The
    // next two texts respell the same key with padding and with the standard alphabet, and both
    // must be refused.
    const std::string padded = identity_text_of_seed(10) + "=";
    std::string standard_alphabet = identity_text_of_seed(10);
    std::ranges::replace(standard_alphabet, '-', '+');
    std::ranges::replace(standard_alphabet, '_', '/');
    // If the text had neither character, the replacements would change nothing and the row would
    // hold a valid identity, so its refusal would fail for a misleading reason.
    ASSERT_NE(standard_alphabet, identity_text_of_seed(10)) << "pick a seed whose text has - or _";
    const struct {
        std::string name;
        HomeSharingState sharing;
        std::vector<HomeDirectoryMember> members;
        std::string expected;
    } refused[] = {
        {"129 members", HomeSharingState::Available, many, text(E::TooManyMembers)},
        {"padded identity",
         HomeSharingState::Available,
         {{padded, "Laptop", HomeMemberRole::Owner}},
         text(E::InvalidMemberIdentity)},
        {"standard alphabet",
         HomeSharingState::Available,
         {{standard_alphabet, "Laptop", HomeMemberRole::Owner}},
         text(E::InvalidMemberIdentity)},
        {"257-byte name",
         HomeSharingState::Available,
         {{identity_text_of_seed(10), std::string(257, 'n'), HomeMemberRole::Owner}},
         text(E::InvalidDisplayName)},
        {"a member twice", HomeSharingState::Available, {list[0], list[0]}, text(E::DuplicateMember)},
        {"unavailable sharing with a member", HomeSharingState::Disabled, {list[0]}, text(E::SharingUnavailable)},
    };
    // All rows reuse the builder that has already encoded two directories and, from the second row
    // on, has seen a refusal. Revision 1 is valid, so it cannot be the cause of an error.
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(encode_home_directory(builder, 1, row.sharing, row.members)), row.expected);
    }
}

TEST(HomeDirectory, IntroductionsRoundTrip) {
    // Sixteen different bytes, so that a swapped, shifted or dropped byte shows up in the
    // comparison.
    const IntroductionRequestId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string target = identity_text_of_seed(10);
    auto request = encode_introduction_request(id, target);
    ASSERT_TRUE(request) << outcome(request);
    EXPECT_EQ(flatc_decode(kSchema, *request),
              frame("IntroductionRequest", {{"request_id", json_bytes(id)}, {"target", identity_json(target)}}));
    auto received = decode_home_directory_for_host(*request, identity_text_of_seed(5));
    ASSERT_TRUE(received) << outcome(received);
    EXPECT_EQ(received->request_id, id);
    // The request carries only key bytes. Both the decoded text and the text of the parsed key
    // must come back as the exact spelling the encoder was given.
    EXPECT_EQ(received->target_text, target);
    EXPECT_EQ(received->target.text(), target);
    EXPECT_EQ(outcome(encode_introduction_request(id, target + "=")), text(E::InvalidMemberIdentity));

    // The empty optional stands for a granted introduction and goes through the same round trip as
    // each of the four refusals.
    for (std::optional<IntroductionRefusal> refusal :
         {std::optional<IntroductionRefusal>{}, std::optional(IntroductionRefusal::SharingDisabled),
          std::optional(IntroductionRefusal::TargetUnavailable), std::optional(IntroductionRefusal::NotMember),
          std::optional(IntroductionRefusal::Error)}) {
        auto result = encode_introduction_result(id, refusal);
        ASSERT_TRUE(result) << outcome(result);
        auto decoded = decode_home_directory_for_client(*result, kOwn, kHost);
        ASSERT_TRUE(decoded) << outcome(decoded);
        EXPECT_EQ(std::get<HomeIntroductionResult>(*decoded), (HomeIntroductionResult{id, refusal}));
    }
    // Decoding alone could not tell a missing refusal from one stored as zero, so flatc's JSON is
    // compared too: it must show the request id and nothing else.
    EXPECT_EQ(flatc_decode(kSchema, encode_introduction_result(id, std::nullopt).value()),
              frame("IntroductionResult", {{"request_id", json_bytes(id)}}));
}

}  // namespace
