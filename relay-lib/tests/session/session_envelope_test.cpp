/*
 * Exercises the session envelope codec, the checks that tie a block to a session route, and the
 * recipient stage check, using real encoded bytes. Blocks come from block_bytes and go either
 * through encode_session_envelope or into a RawEnvelope, whose build writes the flatbuffer
 * directly so that the decoder also meets inputs the encoder refuses. The fixture supplies one
 * seeded owner and one block authored by it, which the tests then vary. Decoding answers in two
 * layers: an error, or an optional that is empty when the bytes are no session envelope. Decoded
 * envelopes borrow their bytes, so the encoded buffer has to outlive them.
 */
#include "relay/session/session_envelope.hpp"

#include <gtest/gtest.h>

#include <list>

#include "crypto/test_peers.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/schema/generated/wire_envelope_generated.h"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::relay::session {
namespace {

using crypto::testing::seeded_identity;
using Bytes = std::vector<std::uint8_t>;
using protocol::kMaxBlockBytes;
using protocol::kMaxStreamBytes;

// Fills all 32 bytes with n, so different numbers give different ids and a repeated number gives a
// duplicate on purpose.
Bytes32 id_of(std::uint8_t n) {
    Bytes32 out{};
    out.fill(n);
    return out;
}

// Encodes a block with the given author and route entries. An empty route list, or an entry of no
// bytes, must still encode here, because the decoder tests need such blocks; value() relies on
// that. data_size counts only the payload, so the encoded block is larger than it.
Bytes block_bytes(const std::string& author, std::vector<Bytes> route, std::size_t data_size = 100) {
    const auto block = wire::Block::create(1, Bytes(32, 0), pow::Difficulty{}, std::move(route), Bytes(data_size, 0x33),
                                           author, std::chrono::system_clock::time_point{});
    const auto encoded = wire::encode_block(block).value();
    return {encoded.bytes().begin(), encoded.bytes().end()};
}

std::vector<SessionProofFields> proofs_of(std::initializer_list<std::uint8_t> ids) {
    std::vector<SessionProofFields> out;
    for (auto n : ids) {
        // The tag is filled with n + 100 so that it cannot be mistaken for the id: n = 3 gives an
        // id of 3s, a tag of 103s and sequence 3. The cast would wrap for n above 155.
        out.push_back({id_of(n), id_of(static_cast<std::uint8_t>(n + 100)), n});
    }
    return out;
}

// Every field of a wire envelope, for writing envelopes the encoder refuses.
struct RawEnvelope {
    // An unset optional leaves the field out of the buffer, while an empty string or vector is
    // written as a present field of length zero. The decoder tells the two apart, so tests must
    // pick the right one.
    std::optional<std::string> pub_key;
    std::optional<Bytes> sig, data, csig, circuit_hop, circuit_proof;
    std::optional<std::string> target, cpub;
    std::uint16_t cmd = 0;
    std::int32_t ttl = 0;
    // Flatbuffers normally omits a scalar that equals its default. Setting this makes the builder
    // store it anyway, so a ttl of 0 is physically present in the bytes.
    bool force_ttl = false;
    std::vector<std::pair<Bytes, Bytes>> proofs;  // session id, tag
    bool authenticated = true;

    Bytes build() const {
        flatbuffers::FlatBufferBuilder b;
        b.ForceDefaults(force_ttl);
        // Offset 0 means "no field" to flatbuffers, whereas an empty string gets a real offset.
        // That is how cpub = "" ends up present and is refused as a legacy field.
        auto str = [&](const std::optional<std::string>& s) { return s ? b.CreateString(*s) : 0; };
        auto vec = [&](const std::optional<Bytes>& v) { return v ? b.CreateVector(*v) : 0; };
        // Strings and vectors have to be finished before the table that refers to them is started,
        // since flatbuffers does not allow nested construction. Hence the offsets are collected
        // first and the envelope is created last.
        const auto pk = str(pub_key), tg = str(target), cp = str(cpub);
        const auto sg = vec(sig), dt = vec(data), cs = vec(csig), ch = vec(circuit_hop), pr = vec(circuit_proof);
        flatbuffers::Offset<schema::SessionAuthentication> auth = 0;
        // With no proofs this still writes the authentication table, holding an empty vector. The
        // decoder therefore sees a session envelope with a proof count of 0, not a plain wire
        // envelope.
        if (authenticated) {
            std::vector<flatbuffers::Offset<schema::SessionProof>> offsets;
            for (const auto& [id, tag] : proofs) {
                const auto i = b.CreateVector(id);
                const auto t = b.CreateVector(tag);
                offsets.push_back(schema::CreateSessionProof(b, i, 1, t));
            }
            auth = schema::CreateSessionAuthentication(b, 1, b.CreateVector(offsets));
        }
        b.Finish(schema::CreateWireEnvelope(b, pk, sg, dt, tg, cmd, cs, cp, ttl, ch, pr, auth));
        // Copies the finished bytes out, because the builder and its buffer end with this call.
        return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
    }
};

class SessionEnvelopeTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and each of these three feeds the next: the
    // key gives the text, and the text is the author of the block. Reordering them would read an
    // unset value. GoogleTest builds a new fixture for each test, so changes do not carry over.
    crypto::IdentityKey owner = seeded_identity(41);
    std::string owner_text = owner.text();
    Bytes block = block_bytes(owner_text, {Bytes{1, 2, 3}});

    // The baseline that the refusal cases alter. It is a recipient stage envelope, with a target
    // and no circuit hop, and it carries two proofs with distinct ids, the smallest count accepted
    // in these tests.
    RawEnvelope valid_raw() const {
        RawEnvelope raw;
        raw.pub_key = owner_text;
        raw.data = block;
        raw.target = "recipient";
        raw.proofs = {{Bytes(32, 1), Bytes(32, 2)}, {Bytes(32, 3), Bytes(32, 4)}};
        return raw;
    }
};

TEST_F(SessionEnvelopeTest, RoundTrip) {
    const auto proofs = proofs_of({1, 2, 3});
    // The hop {9, 9} differs from the block's route {1, 2, 3}, yet both encoding and decoding
    // succeed. Comparing the two is left to check_recipient_stage.
    const auto encoded = encode_session_envelope(owner_text, block, proofs, std::nullopt, Bytes{9, 9});
    ASSERT_TRUE(encoded) << to_string(encoded.error());
    const auto decoded = decode_session_envelope(encoded->bytes());
    ASSERT_TRUE(decoded) << to_string(decoded.error());
    ASSERT_TRUE(*decoded);
    const SessionEnvelope& e = **decoded;
    EXPECT_EQ(e.owner, owner_text);
    EXPECT_EQ(e.owner_key, owner.public_key());
    EXPECT_EQ(e.block_digest, crypto::blake3_hash(block));
    EXPECT_FALSE(e.target);
    ASSERT_TRUE(e.circuit_hop);
    EXPECT_EQ(Bytes(e.circuit_hop->begin(), e.circuit_hop->end()), (Bytes{9, 9}));
    ASSERT_EQ(e.proofs->size(), 3u);
    // The endpoint proof is the last one in the list, so the order given to the encoder matters:
    // for ids 1, 2, 3 it is the proof with sequence 3.
    const auto last = endpoint_proof(e);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->session_id, proofs[2].session_id);
    EXPECT_EQ(last->tag, proofs[2].tag);
    EXPECT_EQ(last->sequence, 3u);
}

TEST_F(SessionEnvelopeTest, NotASessionEnvelope) {
    const auto plain = wire::build_wire_envelope({.pub_key = owner_text, .data = block});
    const auto decoded = decode_session_envelope(plain.bytes());
    // A wire envelope without session authentication is no error: the outer result succeeds and
    // the inner optional is empty. Callers have to test both layers before they dereference.
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(*decoded);
}

TEST_F(SessionEnvelopeTest, EncoderRefusals) {
    const auto two = proofs_of({1, 2});
    const Bytes hop{1};
    // Exactly one of target and circuit hop must be given, and a target may not be empty. These
    // three calls try an empty target, both fields, and neither.
    EXPECT_TRUE(encode_session_envelope(owner_text, block, two, "", std::nullopt)
                    .error()
                    .is<SessionEnvelopeError::InvalidRecipientStage>());
    EXPECT_TRUE(encode_session_envelope(owner_text, block, two, "t", hop)
                    .error()
                    .is<SessionEnvelopeError::InvalidRecipientStage>());
    EXPECT_TRUE(encode_session_envelope(owner_text, block, two, std::nullopt, std::nullopt)
                    .error()
                    .is<SessionEnvelopeError::InvalidRecipientStage>());
    EXPECT_EQ(to_string(encode_session_envelope(owner_text, block, proofs_of({1}), "t", std::nullopt).error()),
              "Session envelope has an invalid proof count: 1");
    // The block alone fills the whole limit of 1049088 bytes, and the other contents bring the
    // reported total to 1049260, 172 more. Of those, 128 are the ids and tags of two proofs at 64
    // bytes each. The zero bytes are not a usable block, so the size error also shows that the
    // limit is tested before the block is parsed.
    const Bytes huge(kMaxStreamBytes, 0);
    EXPECT_EQ(to_string(encode_session_envelope(owner_text, huge, two, "t", std::nullopt).error()),
              "Session envelope exceeds the receive limit: 1049260 > 1049088");
}

TEST_F(SessionEnvelopeTest, DecoderRefusals) {
    using E = SessionEnvelopeError;
    struct Case {
        const char* name;
        std::function<void(RawEnvelope&)> change;
        std::string text;
    };
    const std::string standard = [&] {
        std::string s = owner_text;
        std::replace(s.begin(), s.end(), '-', '+');
        std::replace(s.begin(), s.end(), '_', '/');
        return s;
    }();
    const std::vector<Case> cases = {
        {"sig", [](auto& r) { r.sig = Bytes(64, 0); }, "Session envelope contains legacy authentication fields"},
        {"cmd", [](auto& r) { r.cmd = 3; }, "Session envelope contains legacy authentication fields"},
        {"csig", [](auto& r) { r.csig = Bytes{}; }, "Session envelope contains legacy authentication fields"},
        {"cpub", [](auto& r) { r.cpub = ""; }, "Session envelope contains legacy authentication fields"},
        {"ttl 1", [](auto& r) { r.ttl = 1; }, "Session envelope contains legacy authentication fields"},
        {"circuit proof", [](auto& r) { r.circuit_proof = Bytes{1}; },
         "Session envelope contains legacy authentication fields"},
        {"no owner", [](auto& r) { r.pub_key.reset(); }, "Session envelope owner is missing"},
        {"padded owner", [&](auto& r) { r.pub_key = owner_text + "="; }, "Session envelope owner is invalid"},
        {"standard alphabet", [&](auto& r) { r.pub_key = standard; },
         standard == owner_text ? "Session envelope owner does not match the block author"
                                : "Session envelope owner is invalid"},
        {"no block", [](auto& r) { r.data.reset(); }, "Session envelope block is missing"},
        {"author differs", [&](auto& r) { r.data = block_bytes(seeded_identity(42).text(), {Bytes{1}}); },
         "Session envelope owner does not match the block author"},
        {"no route", [&](auto& r) { r.data = block_bytes(owner_text, {}); },
         "Session envelope block must contain exactly one original route"},
        {"empty route", [&](auto& r) { r.data = block_bytes(owner_text, {Bytes{}}); },
         "Session envelope original route is empty"},
        {"empty target", [](auto& r) { r.target = ""; },
         "Session envelope recipient fields are invalid for the recipient stage"},
        {"both stages", [](auto& r) { r.circuit_hop = Bytes{1}; },
         "Session envelope recipient fields are invalid for the recipient stage"},
        {"one proof", [](auto& r) { r.proofs.pop_back(); }, "Session envelope has an invalid proof count: 1"},
        {"no proofs", [](auto& r) { r.proofs.clear(); }, "Session envelope has an invalid proof count: 0"},
        {"short id and tag",
         [](auto& r) {
             // Both lengths are wrong here, and the expected text names the session ID, which
             // fixes the order: id length first, then tag length.
             r.proofs[1] = {Bytes(31, 5), Bytes(31, 6)};
         },
         "Session envelope proof has an invalid session ID length: 31"},
        {"short tag", [](auto& r) { r.proofs[1].second = Bytes(33, 6); },
         "Session envelope proof has an invalid tag length: 33"},
        {"duplicate id",
         [](auto& r) {
             // Only the id repeats that of the first proof; the tag is different, so uniqueness is
             // judged on the id alone.
             r.proofs[1] = {Bytes(32, 1), Bytes(32, 9)};
         },
         "Session envelope contains a duplicate session ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a fresh baseline keeps one case's change from reaching the next, so the
        // expected error belongs to that change.
        RawEnvelope raw = valid_raw();
        c.change(raw);
        const auto decoded = decode_session_envelope(raw.build());
        // ASSERT is needed because the next line reads error(), which exists only after a refusal.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(to_string(decoded.error()), c.text);
    }
    // Structural limits: two route entries exceed the block's 2 tables, 14
    // proofs the envelope's 15.
    RawEnvelope two_routes = valid_raw();
    // Zero entries parse and are refused as InvalidOriginalRoute, but two entries never get that
    // far: the block plus two entries makes 3 tables against a limit of 2, so the verifier reports
    // MalformedBlock.
    two_routes.data = block_bytes(owner_text, {Bytes{1}, Bytes{2}});
    EXPECT_TRUE(decode_session_envelope(two_routes.build()).error().is<E::MalformedBlock>());
    RawEnvelope many = valid_raw();
    many.proofs.clear();
    for (std::uint8_t i = 0; i < 14; ++i) {
        many.proofs.push_back({Bytes(32, i), Bytes(32, i)});
    }
    // The root, the authentication table and 14 proofs make 16 tables, one over the limit. The ids
    // 0 to 13 are distinct, so no duplicate is involved, and the result is MalformedEnvelope
    // instead of InvalidProofCount.
    EXPECT_TRUE(decode_session_envelope(many.build()).error().is<E::MalformedEnvelope>());
    // An explicit zero ttl is no legacy field.
    RawEnvelope zero_ttl = valid_raw();
    zero_ttl.force_ttl = true;
    EXPECT_TRUE(decode_session_envelope(zero_ttl.build()));
}

TEST_F(SessionEnvelopeTest, SizeLimits) {
    // One byte over the limit is refused for its size. Exactly at the limit the size test passes,
    // and the zero bytes then fail as a malformed envelope, so the bound is inclusive.
    EXPECT_EQ(to_string(decode_session_envelope(Bytes(kMaxStreamBytes + 1, 0)).error()),
              "Session envelope exceeds the receive limit: 1049089 > 1049088");
    EXPECT_TRUE(
        decode_session_envelope(Bytes(kMaxStreamBytes, 0)).error().is<SessionEnvelopeError::MalformedEnvelope>());
    RawEnvelope big = valid_raw();
    // The payload is 150 bytes below the block limit, but the encoding adds more than that, so the
    // block is too large while the envelope still fits the stream limit. The two assertions below
    // guard this window; if either fails, the constant 150 no longer suits the encoding.
    big.data = block_bytes(owner_text, {Bytes{1}}, kMaxBlockBytes - 150);
    ASSERT_GT(big.data->size(), kMaxBlockBytes);
    ASSERT_LE(big.build().size(), kMaxStreamBytes);
    const auto too_large = decode_session_envelope(big.build());
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(to_string(too_large.error()).starts_with("Session envelope block exceeds the block limit: "))
        << to_string(too_large.error());
}

TEST_F(SessionEnvelopeTest, SessionRoute) {
    const std::vector<Bytes32> ids = {id_of(1), id_of(2), id_of(3)};
    const auto route = new_session_route(owner.public_key(), block, ids);
    ASSERT_TRUE(route) << to_string(route.error());
    EXPECT_EQ(route->owner, owner_text);
    EXPECT_EQ(Bytes(route->original_route.begin(), route->original_route.end()), (Bytes{1, 2, 3}));
    EXPECT_EQ(route->session_ids, ids);
    // The repeated id is not next to its twin, so comparing neighbours only would miss it. Three
    // ids are an accepted count, which leaves the duplicate as the sole reason to refuse.
    const std::vector<Bytes32> dup = {id_of(1), id_of(2), id_of(1)};
    EXPECT_TRUE(
        new_session_route(owner.public_key(), block, dup).error().is<SessionEnvelopeError::DuplicateSessionId>());
    EXPECT_TRUE(new_session_route(owner.public_key(), block, std::span(ids).first(1))
                    .error()
                    .is<SessionEnvelopeError::InvalidProofCount>());
    EXPECT_TRUE(new_session_route(seeded_identity(43).public_key(), block, ids)
                    .error()
                    .is<SessionEnvelopeError::OwnerMismatch>());

    // The copy-free check refuses the same routes, and its original route
    // lies in the caller's bytes even when the block had to be realigned.
    Bytes shifted(block.size() + 1);
    // Leaves one unused byte in front, so the same block starts at an odd address, where its wider
    // fields are misaligned.
    std::copy(block.begin(), block.end(), shifted.begin() + 1);
    for (const std::span<const std::uint8_t> bytes :
         {std::span<const std::uint8_t>(block), std::span<const std::uint8_t>(shifted).subspan(1)}) {
        const auto original = check_session_route(owner.public_key(), bytes, ids);
        ASSERT_TRUE(original) << to_string(original.error());
        // The two bounds show that the result points into the caller's bytes. A span into a
        // temporary realigned copy would hold equal content but dangle after the return.
        EXPECT_GE(original->data(), bytes.data());
        EXPECT_LE(original->data() + original->size(), bytes.data() + bytes.size());
        EXPECT_EQ(Bytes(original->begin(), original->end()), (Bytes{1, 2, 3}));
    }
    EXPECT_TRUE(
        check_session_route(owner.public_key(), block, dup).error().is<SessionEnvelopeError::DuplicateSessionId>());
    EXPECT_TRUE(check_session_route(owner.public_key(), block, std::span(ids).first(1))
                    .error()
                    .is<SessionEnvelopeError::InvalidProofCount>());
    EXPECT_TRUE(check_session_route(seeded_identity(43).public_key(), block, ids)
                    .error()
                    .is<SessionEnvelopeError::OwnerMismatch>());
}

TEST_F(SessionEnvelopeTest, RecipientStage) {
    const auto proofs = proofs_of({1, 2});
    // The decoded envelopes borrow from these.
    std::list<korvane::wire::FinishedBuffer> encoded;
    const auto decoded = [&](std::optional<std::string_view> target, std::optional<Bytes> hop) {
        // A list keeps its elements in place when more are added, so envelopes decoded earlier
        // stay valid while later calls append buffers.
        encoded.push_back(encode_session_envelope(owner_text, block, proofs, target, hop).value());
        return std::move(**decode_session_envelope(encoded.back().bytes()));
    };
    // Turns the outcome into text, so that a fit and the different refusals can be compared in the
    // same way.
    const auto check = [](const SessionEnvelope& envelope, RecipientStage::Kind stage) {
        const auto checked = check_recipient_stage(envelope, {std::move(stage)});
        return checked ? std::string("fits") : debug_form(checked.error());
    };
    using Recipient = RecipientStage::Recipient;
    using FirstHop = RecipientStage::FirstHop;
    const SessionEnvelope to_recipient = decoded("recipient", std::nullopt);
    EXPECT_EQ(check(to_recipient, Recipient{"recipient"}), "fits");
    // Targets are compared whole: "recipient" is a prefix of "recipient2" and is still refused.
    EXPECT_EQ(check(to_recipient, Recipient{"recipient2"}), "InvalidRecipientStage");
    EXPECT_EQ(check(to_recipient, FirstHop{}), "InvalidRecipientStage");
    // The flag does not lift the stage rule: an envelope with a target is refused as a first hop
    // whether it is set or not.
    EXPECT_EQ(check(to_recipient, FirstHop{true}), "InvalidRecipientStage");
    // The block's one route entry is {1, 2, 3}.
    const SessionEnvelope at_hop = decoded(std::nullopt, Bytes{1, 2, 3});
    EXPECT_EQ(check(at_hop, FirstHop{}), "fits");
    EXPECT_EQ(check(at_hop, Recipient{"recipient"}), "InvalidRecipientStage");
    // {1, 2} is a prefix of the route entry {1, 2, 3}, and the default FirstHop reports a
    // mismatch, so the hop must equal the entry in full. With the flag set to true, the same
    // envelope fits, since that comparison no longer decides.
    const SessionEnvelope elsewhere = decoded(std::nullopt, Bytes{1, 2});
    EXPECT_EQ(check(elsewhere, FirstHop{}), "FirstHopMismatch");
    EXPECT_EQ(check(elsewhere, FirstHop{true}), "fits");
    EXPECT_EQ(to_string(SessionEnvelopeError{SessionEnvelopeError::FirstHopMismatch{}}),
              "Session envelope first hop does not match the immutable block route");
}

}  // namespace
}  // namespace korvane::relay::session
