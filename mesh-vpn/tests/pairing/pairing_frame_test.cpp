// The pairing frame codec against its rules and against flatc as an
// independent FlatBuffers implementation: flatc reads every frame we write,
// frames flatc builds from JSON decode to the same message, hand-built
// frames break one rule each, and random messages of every kind and state
// survive a round trip.
#include "mesh_vpn/pairing/pairing_frame.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pairing/pairing_fixtures.hpp"
#include "support/flatc_tool.hpp"

namespace {

using namespace korvane::mesh_vpn::pairing;
using namespace korvane::test_support;
using korvane::mesh_vpn::errors::to_string;
using nlohmann::json;

// Every flatc call below uses this one schema, so the outside reading and the outside writing
// follow the same field definitions.
const std::string kSchema = schema_file("pairing/schema/pairing_frame");

// "ok", or the user-facing text of the error (which names its kind).
template <class T>
std::string outcome(const std::expected<T, korvane::mesh_vpn::errors::ServiceError>& result) {
    return result ? std::string("ok") : to_string(result.error());
}

// The prefix is part of the expected text, so a row checks the kind of the error as well as its
// wording.
std::string protocol(std::string_view text) {
    return "VPN protocol error: " + std::string(text);
}

// Name checks can report this kind: a bad device name is a configuration error when encoding but a
// protocol error when decoding. A bad Home name is a configuration error both ways.
std::string config(std::string_view text) {
    return "configuration error: " + std::string(text);
}

TEST(PairingFrame, FlatcReadsEveryFrameWeWrite) {
    // Must keep the order of sample_messages(), as the loop pairs the two by index.
    const std::string_view names[] = {"invitation", "begin",     "challenge", "approve",  "reject",  "cancel", "idle",
                                      "inviting",   "comparing", "paired",    "rejected", "expired", "failed"};
    const auto messages = sample_messages();
    // Fatal on purpose, because a longer message list would index past the end of the names.
    ASSERT_EQ(messages.size(), std::size(names));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(pairing_message_name(messages[i]), names[i]);
        const auto frame = encode_pairing_frame(messages[i]);
        ASSERT_TRUE(frame) << outcome(frame);
        EXPECT_LE(frame->size(), kMaxPairingFrameBytes);
        const json read = flatc_decode(kSchema, *frame);
        // The fallback of 0 turns a field that flatc left out into a failed comparison and not an
        // exception.
        EXPECT_EQ(read.value("version", 0), 2);
        EXPECT_EQ(read.value("kind", 0), messages[i].kind());
        const auto again = decode_pairing_frame(*frame);
        ASSERT_TRUE(again) << outcome(again);
        EXPECT_EQ(*again, messages[i]);
    }

    // The fullest frame, field by field as flatc reads it; zero scalars are
    // left out.
    const json comparing = flatc_decode(kSchema, *encode_pairing_frame(messages[8]));
    // The whole object is compared, so an extra field fails as well as a missing one. The client's
    // approval is false in this message and is therefore absent, while the host's is true and
    // present.
    const json expected = {{"version", 2},
                           {"kind", 7},
                           {"state", 3},
                           {"invitation_id", json_bytes(filled_id(0x10))},
                           {"pair_id", json_bytes(filled_id(0x40))},
                           {"digest", json_bytes(filled_key(0x60))},
                           {"client_identity", client_identity()},
                           {"code", "00420042"},
                           {"host_approved", true},
                           {"remaining_millis", 30000},
                           {"client_name", "Laptop"}};
    EXPECT_EQ(comparing, expected);
}

TEST(PairingFrame, FramesFlatcBuildsFromJsonDecode) {
    // These fixtures are typed by hand with the values of sample messages 0, 9 and 12, so the
    // numbers for version, kind, state and failure are checked without our encoder taking part.
    const json invitation = {{"version", 2},
                             {"kind", 1},
                             {"host_identity", host_identity()},
                             {"invitation_id", json_bytes(filled_id(0x10))},
                             {"secret", json_bytes(filled_key(0x20))},
                             {"remaining_millis", 120000}};
    const json paired = {{"version", 2},
                         {"kind", 7},
                         {"state", 4},
                         {"pair_id", json_bytes(filled_id(0x40))},
                         {"client_identity", client_identity()},
                         {"host_name", "Home by the lake"}};
    const json failed = {{"version", 2}, {"kind", 7}, {"state", 7}, {"failure", 3}};
    const auto messages = sample_messages();
    const struct {
        const char* name;
        json fixture;
        // Refers into the message list, which has to outlive the rows.
        const PairingMessage& expected;
    } rows[] = {
        {"invitation", invitation, messages[0]}, {"paired", paired, messages[9]}, {"failed", failed, messages[12]}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto frame = flatc_encode(kSchema, row.fixture.dump());
        // Stops before decoding, so a flatc run that gave nothing is not mistaken for a decoder
        // error.
        ASSERT_FALSE(frame.empty());
        const auto decoded = decode_pairing_frame(frame);
        ASSERT_TRUE(decoded) << outcome(decoded);
        EXPECT_EQ(*decoded, row.expected);
    }

    // Every message as flatc writes it from its own reading of our frame:
    // another field order and layout, the same fields, the same message.
    for (const auto& message : messages) {
        SCOPED_TRACE(pairing_message_name(message));
        const auto ours = encode_pairing_frame(message);
        ASSERT_TRUE(ours);
        // Our frame goes to JSON and back through flatc, so the decoder gets a buffer that our
        // encoder did not lay out.
        const auto theirs = flatc_encode(kSchema, flatc_decode(kSchema, *ours).dump());
        ASSERT_FALSE(theirs.empty());
        const auto decoded = decode_pairing_frame(theirs);
        ASSERT_TRUE(decoded) << outcome(decoded);
        EXPECT_EQ(*decoded, message);
    }
}

// Appends zero bytes up to the given size. FlatBuffers follows offsets from the front, so the tail
// does not alter the message, and the size limit can be tested with content that is otherwise
// valid. A size below the frame's own would cut it short.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> frame, std::size_t size) {
    frame.resize(size, 0);
    return frame;
}

TEST(PairingFrame, DecodingRefusesWhatBreaksARule) {
    const auto invitation = raw_invitation();
    const auto begin = raw_begin();
    const auto comparing = raw_comparing();
    // Takes the base frame by value, so each change is made to a copy and the next row starts from
    // the unchanged base.
    const auto with = [](RawPairingFrame frame, auto change) {
        change(frame);
        return frame.build();
    };
    // The right length and identifier get it past the first checks, but the root offset of 8
    // points just beyond the end of the buffer. It is therefore malformed, whereas the 7-byte row
    // is too short even for the offset and identifier.
    std::vector<std::uint8_t> eight_bytes = {8, 0, 0, 0, 'R', 'L', 'P', 'A'};
    // The exact text matters in each row, since it shows which rule refused the frame and not
    // merely that one did. Rows that expect "ok" mark the near side of a rule: 2,048 bytes pass
    // where 2,049 do not, and a state of 0 passes even when it is written out.
    const struct {
        const char* name;
        std::vector<std::uint8_t> frame;
        std::string expected;
    } rows[] = {
        // Size and identifier.
        {"7 bytes", {4, 0, 0, 0, 'R', 'L', 'P'}, protocol("invalid pairing frame")},
        {"8 bytes", eight_bytes, protocol("malformed pairing frame")},
        {"2,048 bytes", padded(invitation.build(), 2048), "ok"},
        {"2,049 bytes", padded(invitation.build(), 2049), protocol("invalid pairing frame")},
        {"other identifier", with(invitation, [](auto& f) { f.identifier = "RLPB"; }),
         protocol("invalid pairing frame")},
        {"string not UTF-8", with(begin, [](auto& f) { f.client_name = "Lap\xfftop"; }),
         protocol("malformed pairing frame")},
        // Version and kind.
        {"version 1", with(invitation, [](auto& f) { f.version = 1; }), protocol("unsupported pairing version")},
        {"no version", with(invitation, [](auto& f) { f.version.reset(); }), protocol("unsupported pairing version")},
        {"kind 0", with(invitation, [](auto& f) { f.kind = 0; }), protocol("invalid pairing kind")},
        {"kind 8", with(invitation, [](auto& f) { f.kind = 8; }), protocol("invalid pairing kind")},
        {"no kind", with(invitation, [](auto& f) { f.kind.reset(); }), protocol("invalid pairing kind")},
        // Identifiers, secret, nonces.
        {"15-byte invitation id", with(begin, [](auto& f) { f.invitation_id->pop_back(); }),
         protocol("invalid pairing field length")},
        {"no invitation id", with(begin, [](auto& f) { f.invitation_id.reset(); }),
         protocol("invalid pairing field length")},
        {"all-zero invitation id", with(begin, [](auto& f) { f.invitation_id = std::vector<std::uint8_t>(16); }),
         protocol("pairing identifier is empty")},
        {"all-zero secret", with(begin, [](auto& f) { f.secret = std::vector<std::uint8_t>(32); }),
         protocol("invalid pairing secret")},
        {"all-zero nonce", with(begin, [](auto& f) { f.client_nonce = std::vector<std::uint8_t>(32); }),
         protocol("pairing identifier is empty")},
        // Fields of another kind.
        {"invitation with a pair id", with(invitation, [](auto& f) { f.pair_id = bytes_of(filled_id(0x40)); }),
         protocol("pairing frame contains unexpected fields")},
        {"invitation with state 3", with(invitation, [](auto& f) { f.state = 3; }),
         protocol("pairing frame contains unexpected fields")},
        {"invitation with a host name", with(invitation, [](auto& f) { f.host_name = "Home"; }),
         protocol("pairing frame contains unexpected fields")},
        {"invitation with an empty host name", with(invitation, [](auto& f) { f.host_name = ""; }),
         protocol("pairing frame contains unexpected fields")},
        {"invitation with state 0 written", with(invitation, [](auto& f) { f.state = 0; }), "ok"},
        {"begin with remaining time", with(begin, [](auto& f) { f.remaining_millis = 1; }),
         protocol("pairing frame contains unexpected fields")},
        // Codes, states, failures.
        {"7-digit code", with(comparing, [](auto& f) { f.code = "1234567"; }), protocol("invalid verification code")},
        {"code with a letter", with(comparing, [](auto& f) { f.code = "1234567a"; }),
         protocol("invalid verification code")},
        {"no code", with(comparing, [](auto& f) { f.code.reset(); }), protocol("invalid verification code")},
        {"state 0", with(comparing, [](auto& f) { f.state = 0; }), protocol("invalid pairing state")},
        {"state 8", with(comparing, [](auto& f) { f.state = 8; }), protocol("invalid pairing state")},
        {"failed without failure",
         with({},
              [](auto& f) {
                  // Starting from an empty frame, only the version, kind and state are present.
                  // The absent failure reads as 0, which is accepted.
                  f.kind = 7;
                  f.state = 7;
              }),
         "ok"},
        {"failure 7",
         with({},
              [](auto& f) {
                  f.kind = 7;
                  f.state = 7;
                  // The first value beyond the range: the random messages below carry failures 0
                  // to 6 and survive the round trip.
                  f.failure = 7;
              }),
         protocol("invalid pairing failure")},
        {"failure outside a failed status",
         with({},
              [](auto& f) {
                  f.kind = 7;
                  // State 6 is the expired status, which has no failure of its own, so the extra
                  // field is refused even though 1 is a valid failure in state 7.
                  f.state = 6;
                  f.failure = 1;
              }),
         protocol("pairing frame contains unexpected fields")},
        // Identities.
        {"no identity", with(invitation, [](auto& f) { f.host_identity.reset(); }),
         protocol("missing pairing identity")},
        {"44-character identity", with(invitation, [](auto& f) { *f.host_identity += "A"; }),
         protocol("invalid pairing identity")},
        {"identity that is no key", with(invitation, [](auto& f) { f.host_identity = non_point_identity_text(); }),
         protocol("invalid pairing identity")},
        {"identity in the standard alphabet",
         with(invitation, [](auto& f) { f.host_identity = std::string(42, '+') + "A"; }),
         protocol("invalid pairing identity")},
        {"noncanonical identity",
         with(comparing, [](auto& f) { f.client_identity = with_trailing_bit(*f.client_identity); }),
         protocol("noncanonical pairing identity")},
        // Names.
        {"no device name", with(begin, [](auto& f) { f.client_name.reset(); }),
         protocol("missing pairing device name")},
        {"device name with a trailing space", with(begin, [](auto& f) { f.client_name = "Laptop "; }),
         protocol("invalid pairing device name")},
        {"device name with TOKEN=", with(comparing, [](auto& f) { f.client_name = "My TOKEN=abc"; }),
         protocol("invalid pairing device name")},
        {"host name with a control character",
         with({},
              [](auto& f) {
                  f.kind = 7;
                  f.state = 4;
                  // 0x7f is the delete character, which lies above the printable ASCII range and
                  // not below it like the other control characters. The pair id and identity are
                  // filled in so that the name is the only thing to refuse.
                  f.host_name = "Home\x7f";
                  f.pair_id = bytes_of(filled_id(1));
                  f.client_identity = client_identity();
              }),
         config("Home display name is invalid")},
        // The first failing field in the kind's order decides.
        {"begin with two faults",
         with(begin,
              [](auto& f) {
                  // Both changes would be refused alone. The answer names the identity, so the
                  // host identity is checked before the secret.
                  f.host_identity.reset();
                  f.secret = std::vector<std::uint8_t>(32);
              }),
         protocol("missing pairing identity")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(decode_pairing_frame(row.frame)), row.expected);
    }
}

TEST(PairingFrame, EncodingChecksWhatTheFrameCarries) {
    // Every row fails on its text field alone, as the ids and keys are arbitrary non-zero values.
    // The trailing space and TOKEN= rows repeat names that decoding refuses too, but here the
    // error is a configuration error.
    const struct {
        const char* name;
        PairingMessage message;
        std::string expected;
    } rows[] = {
        {"device name with a trailing space",
         {PairingMessage::Begin{host_identity(), filled_id(1), filled_key(2), filled_key(3), "Laptop "}},
         config("device name is invalid")},
        {"device name with TOKEN=",
         {PairingStatus{PairingStatus::Comparing{"12345678", filled_id(1), filled_id(2), client_identity(), "TOKEN=1",
                                                 filled_key(3)}}},
         config("device name is invalid")},
        {"noncanonical host identity",
         {PairingInvitation{with_trailing_bit(host_identity()), filled_id(1), filled_key(2), 0}},
         protocol("noncanonical pairing identity")},
        {"host name too long",
         {PairingStatus{PairingStatus::Paired{std::string(49, 'h'), filled_id(1), client_identity()}}},
         config("Home display name is invalid")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(encode_pairing_frame(row.message)), row.expected);
    }
}

// Random messages of every kind and state: what we write reads back as the
// same message, and flatc-independent checks hold for every one.
class MessageGenerator {
public:
    // The caller's seed is the only source of variation, so a failing round can be reached again
    // with the same build.
    explicit MessageGenerator(std::uint32_t seed) : random_(seed) {}

    // Indices count from 0 while the kinds in a frame count from 1, so index 6 makes a kind 7
    // status. The state index matters only for that kind.
    PairingMessage next(std::size_t kind_index, std::size_t state_index) {
        switch (kind_index) {
            case 0: return {PairingInvitation{identity(), id(), key(), millis()}};
            case 1: return {PairingMessage::Begin{identity(), id(), key(), key(), name()}};
            case 2: return {PairingMessage::Challenge{id(), id(), key(), key(), millis()}};
            case 3: return {PairingMessage::Approve{id(), key()}};
            case 4: return {PairingMessage::Reject{id()}};
            case 5: return {PairingMessage::Cancel{id()}};
            default: return {PairingStatus{status(state_index)}};
        }
    }

private:
    // Also counts from 0: index 2 gives the comparing status, which is state 3 in a frame. Any
    // index above 5 gives a failed status.
    PairingStatus::Value status(std::size_t index) {
        switch (index) {
            case 0: return PairingStatus::Idle{};
            case 1: return PairingStatus::Inviting{id(), millis()};
            case 2:
                return PairingStatus::Comparing{code(), id(),   id(),   identity(), name(),
                                                key(),  flip(), flip(), millis()};
            case 3:
                // About half of these leave out the host name, so both the absent and the present
                // field are covered.
                return PairingStatus::Paired{flip() ? std::optional<std::string>(name()) : std::nullopt, id(),
                                             identity()};
            case 4: return PairingStatus::Rejected{};
            case 5: return PairingStatus::Expired{};
            // Gives 0 to 6, as 7 is refused by the decoder. A failure of 0 covers the default
            // value.
            default: return PairingStatus::Failed{static_cast<std::uint8_t>(random_() % 7)};
        }
    }

    bool flip() { return random_() % 2 == 0; }
    std::uint64_t millis() {
        // Zero (left out of the frame), small and the full range.
        switch (random_() % 3) {
            case 0: return 0;
            // The modulus makes the upper bound inclusive: 0 to 300,000.
            case 1: return random_() % 300'001;
            // Each draw has 32 bits, so two are joined to reach values that would not survive
            // being cut to 32 bits.
            default: return (std::uint64_t{random_()} << 32) | random_();
        }
    }
    // Each byte is drawn either from the full range or from 0 and 1 alone, which makes zero bytes
    // common inside ids and keys. An array of nothing but zeros is drawn again, because the codec
    // refuses it.
    template <class Array>
    Array filled() {
        Array out;
        do {
            for (auto& b : out)
                b = static_cast<std::uint8_t>(random_() % (flip() ? 256 : 2));
        } while (std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; }));
        return out;
    }
    PairingId id() { return filled<PairingId>(); }
    PairingKey key() { return filled<PairingKey>(); }
    // Derived from one of 256 seeds and not from random text, since an identity has to be a real
    // key in canonical spelling.
    std::string identity() { return identity_text_of_seed(static_cast<std::uint8_t>(random_())); }
    // Always eight digits, leading zeros included, which is the only form of code the decoder
    // takes.
    std::string code() {
        std::string out(8, '0');
        for (auto& c : out)
            c = static_cast<char>('0' + random_() % 10);
        return out;
    }
    std::string name() {
        // At most 47 bytes (a valid device and Home name), some outside ASCII.
        static constexpr std::string_view pieces[] = {"a", "Z", "7", "-", " ", "é", "Ω", "家"};
        // The fixed first and last letters keep a drawn space away from both ends, where it would
        // make the name invalid. With up to 15 pieces of at most three bytes each, the longest
        // name has 1 + 45 + 1 = 47 bytes.
        std::string out = "N";
        const auto length = random_() % 16;
        for (std::uint32_t i = 0; i < length; ++i)
            out += pieces[random_() % std::size(pieces)];
        return out + "x";
    }

    std::mt19937 random_;
};

TEST(PairingFrame, RandomMessagesOfEveryKindAndStateRoundTrip) {
    // A fixed seed, so repeated runs of one build test the same messages.
    MessageGenerator generate(20'240'611);
    for (int round = 0; round < 20; ++round) {
        for (std::size_t kind = 0; kind < 7; ++kind) {
            // Only the status kind has states to go through, so a round makes 6 + 7 = 13 messages,
            // and 20 rounds make 260.
            for (std::size_t state = 0; state < (kind == 6 ? 7u : 1u); ++state) {
                const auto message = generate.next(kind, state);
                // Names the message and the round, since a random message has no row name to find
                // it by.
                SCOPED_TRACE(std::string(pairing_message_name(message)) + " round " + std::to_string(round));
                const auto frame = encode_pairing_frame(message);
                ASSERT_TRUE(frame) << outcome(frame);
                EXPECT_LE(frame->size(), kMaxPairingFrameBytes);
                const auto decoded = decode_pairing_frame(*frame);
                ASSERT_TRUE(decoded) << outcome(decoded);
                EXPECT_EQ(*decoded, message);
                // Encoding the decoded message must give the very same bytes, which is stricter
                // than equal messages: it also pins down the layout and which fields are left out.
                EXPECT_EQ(*encode_pairing_frame(*decoded), *frame);
                // Received frames sit anywhere in a payload: one byte off
                // their alignment they read the same.
                std::vector<std::uint8_t> shifted(frame->size() + 1);
                // The vector's storage starts aligned, so a copy that begins at its second byte
                // puts the two-, four- and eight-byte fields on odd addresses.
                std::ranges::copy(*frame, shifted.begin() + 1);
                const auto from_shifted = decode_pairing_frame(std::span(shifted).subspan(1));
                ASSERT_TRUE(from_shifted) << outcome(from_shifted);
                EXPECT_EQ(*from_shifted, message);
            }
        }
    }
}

TEST(PairingFrame, SmallChecks) {
    // Braces without values give an all-zero identifier, the one content that is refused for being
    // empty.
    EXPECT_EQ(outcome(check_pairing_id(PairingId{})), protocol("pairing identifier is empty"));
    // Keys share the identifier's wording, although an all-zero secret inside a frame is reported
    // as an invalid pairing secret.
    EXPECT_EQ(outcome(check_pairing_key(PairingKey{})), protocol("pairing identifier is empty"));
    // The first byte is zero and the rest are not, so this shows that single zero bytes are
    // allowed.
    EXPECT_EQ(*check_pairing_id(filled_id(0)), filled_id(0));
    EXPECT_EQ(outcome(validate_device_name("Kitchen tablet")), "ok");
    EXPECT_EQ(outcome(validate_device_name("")), config("device name is invalid"));
    EXPECT_EQ(outcome(validate_pairing_identity(host_identity())), "ok");
    // Comparing the result with a plain value holds only if it succeeded and carries that value.
    EXPECT_EQ(require_pairing_identity(host_identity()), host_identity());
    // An absent identity and an empty one are told apart: the first is missing, the second is
    // invalid.
    EXPECT_EQ(outcome(require_pairing_identity(std::nullopt)), protocol("missing pairing identity"));
    EXPECT_EQ(outcome(require_pairing_identity("")), protocol("invalid pairing identity"));
    // One character short of the 43 that an identity has.
    EXPECT_EQ(outcome(require_pairing_identity(host_identity().substr(0, 42))), protocol("invalid pairing identity"));

    const auto one = filled_key(1);
    const auto two = filled_key(2);
    EXPECT_TRUE(pairing_values_equal(one, filled_key(1)));
    EXPECT_FALSE(pairing_values_equal(one, two));
    // All 31 bytes match the start of the other value, so only the length check can make them
    // unequal.
    EXPECT_FALSE(pairing_values_equal(std::span(one).first(31), one));
    EXPECT_TRUE(pairing_values_equal(std::string_view("00420042"), std::string_view("00420042")));
    // The shorter code is a prefix of the longer one, which must not count as a match.
    EXPECT_FALSE(pairing_values_equal(std::string_view("00420042"), std::string_view("0042004")));
}

}  // namespace
