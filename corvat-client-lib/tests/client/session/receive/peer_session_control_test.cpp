// Peer-session controls addressed to the peer: a challenge request the
// owner seals to it in a signed command-37 envelope is answered by the
// peer's manager; then one row per refusal in its order, each built as a
// properly signed envelope that differs in one field.
#include "corvat/client/session/receive/session_receive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "relay/crypto/command_signature.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/session/session_peer_control.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/session_receiving.hpp"

namespace korvane::corvat::client {
namespace {

using test::SessionReceiving;
using Bytes = std::vector<std::uint8_t>;
namespace crypto = relay::crypto;
namespace session = relay::session;
namespace wire = relay::wire;

// One control envelope as its author builds it, every field adjustable.
struct ControlEnvelope {
    // Borrowed, not owned: the identity has to outlive this object, because build() reads its text
    // and signs with it.
    const crypto::IdentityKey* author;
    Bytes data;
    std::vector<Bytes> route{{7, 7, 7}};
    std::string target{};
    std::optional<std::int32_t> ttl{};
    std::optional<Bytes> circuit_hop{};
    std::uint16_t command = relay::protocol::kPeerSessionControlCommand;
    relay::pow::Difficulty difficulty = test::kCheapest;
    // Read when the envelope object is created, not when it is built, so a row can shift it in
    // between.
    std::chrono::system_clock::time_point stamped = std::chrono::system_clock::now();

    // The order is fixed by what depends on what: the block is mined first, then encoded, then
    // hashed, and both signatures are made over that hash. A field of the block changed after
    // mining would leave the proof of work and the signatures behind, so rows change the fields
    // before this runs.
    Bytes build() const {
        auto block = SessionReceiving::mined(
            wire::Block::create(0, Bytes(32, 0), difficulty, route, data, author->text(), stamped));
        const auto encoded = wire::encode_block(block).value();
        const auto digest = crypto::blake3_hash(encoded.bytes());
        const auto signature = author->sign(digest);
        const auto command_signature = crypto::sign_command(*author, digest, command);
        // Kept in a named local because the fields below hold a view of it; a temporary would be
        // gone before the envelope is built.
        const std::string text = author->text();
        wire::WireEnvelopeFields fields{.pub_key = text,
                                        .sig = signature,
                                        .data = encoded.bytes(),
                                        .target = std::string_view(target),
                                        .csig = wire::Bytes(command_signature),
                                        .cpub = std::string_view(text),
                                        .cmd = command,
                                        .ttl = ttl};
        // Left unset unless a row asks for it, since an envelope that carries a hop is refused.
        if (circuit_hop) fields.circuit_hop = wire::Bytes(*circuit_hop);
        const auto envelope = wire::build_wire_envelope(fields);
        return {envelope.bytes().begin(), envelope.bytes().end()};
    }
};

// A challenge request from the owner, sealed to the peer.
ControlEnvelope challenge_request(SessionReceiving& r) {
    // A fixed, non-zero id keeps the request the same on every run.
    session::Bytes32 request_id{};
    request_id.fill(0x31);
    const Bytes control = session::encode_peer_session_control(request_id, session::PeerSessionRequest{});
    // Members not named here keep their defaults: one non-empty route entry, no time to live, no
    // circuit hop and a current timestamp. That combination is accepted, so a refused row owes its
    // refusal to its own change.
    return {.author = &r.owner.identity,
            .data = crypto::seal_for_identity(r.peer.identity.public_key(), control).value(),
            .target = r.peer.identity.text()};
}

// Two stages, as the peer runs them: the envelope is verified first, and only a verified one
// reaches the control handler. The rows are meant to pass the first stage and be refused in the
// second. Should verification fail, its text is recorded and value() then throws, which ends the
// test.
std::expected<std::optional<Bytes>, SessionReceiveError> receive(SessionReceiving& r, const Bytes& bytes) {
    auto verified = session::verify_peer_control_envelope(bytes);
    EXPECT_TRUE(verified) << (verified ? "" : session::message(verified.error()));
    return receive_peer_session_control(r.context, verified.value(), r.access);
}

// The result has two layers: the outer one tells a refusal from success, the inner one whether
// there is a reply to send. Both are asserted before the double dereference below.
TEST(PeerSessionControl, AChallengeRequestSealedToThePeerIsAnsweredByItsManager) {
    SessionReceiving r;
    const auto answered = receive(r, challenge_request(r).build());
    ASSERT_TRUE(answered) << to_string(answered.error());
    ASSERT_TRUE(*answered) << "a challenge request has a reply";
    const auto reply = session::read_peer_session_control(**answered);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<session::PeerSessionChallenge>(reply->step));
}

struct ControlRow {
    const char* name;
    // Runs before the envelope is built and may alter the receiver, the envelope or both.
    std::function<void(SessionReceiving&, ControlEnvelope&)> change;
    std::string expected;
};

void PrintTo(const ControlRow& row, std::ostream* out) {
    *out << row.name;
}

class PeerSessionControlRefusals : public ::testing::TestWithParam<ControlRow> {};

TEST_P(PeerSessionControlRefusals, AreReportedInTheirOrder) {
    const ControlRow& row = GetParam();
    SessionReceiving r;
    ControlEnvelope control = challenge_request(r);
    row.change(r, control);
    const auto answered = receive(r, control.build());
    EXPECT_EQ(answered ? std::string("answered") : to_string(answered.error()), row.expected);
}

// Seven rows share the routing text, so it does not tell which of those fields was at fault; the
// row's name does.
const ControlRow kControlRows[] = {
    {"AnEnabledEmptyAllowList",
     [](SessionReceiving& r, ControlEnvelope& c) {
         // The time to live of 1 set next would be refused by itself with the routing text.
         // Getting the access text instead shows that the access policy is consulted first.
         r.access = *relay::access_control::identity_allow_list(true, {});
         c.ttl = 1;
     },
     "peer session control owner is denied by access policy"},
    {"ATimeToLiveOfOne", [](SessionReceiving&, ControlEnvelope& c) { c.ttl = 1; },
     "peer session control routing or identity is invalid"},
    {"ANegativeTimeToLive", [](SessionReceiving&, ControlEnvelope& c) { c.ttl = -1; },
     "peer session control routing or identity is invalid"},
    {"ATwoEntryRoute", [](SessionReceiving&, ControlEnvelope& c) { c.route.push_back({8}); },
     "peer session control routing or identity is invalid"},
    {"AnEmptyRouteEntry", [](SessionReceiving&, ControlEnvelope& c) { c.route = {{}}; },
     "peer session control routing or identity is invalid"},
    {"AnotherTarget", [](SessionReceiving& r, ControlEnvelope& c) { c.target = r.owner.identity.text(); },
     "peer session control routing or identity is invalid"},
    {"ACircuitHop", [](SessionReceiving&, ControlEnvelope& c) { c.circuit_hop = Bytes{1}; },
     "peer session control routing or identity is invalid"},
    {"ATimestampTenSecondsOld", [](SessionReceiving&, ControlEnvelope& c) { c.stamped -= std::chrono::seconds(10); },
     "peer session control routing or identity is invalid"},
    {"AProofOfWorkPolicyThatCouldNotBeBuilt",
     [](SessionReceiving& r, ControlEnvelope&) {
         // The policy object exists but holds an error instead of a policy; its text comes out
         // unchanged as the refusal.
         r.context.pow_policy =
             std::make_shared<const client::IdentityPowPolicy>(std::unexpected(std::string("no policy")));
     },
     "no policy"},
    {"LessWorkThanThePolicyAsks",
     [](SessionReceiving& r, ControlEnvelope&) {
         // Only the rule for command 37 is raised, while the other two difficulties stay at the
         // cheapest. The envelope is still mined at the cheapest, so it claims 2 where this rule
         // requires 16.
         relay::pow::Difficulty harder = test::kCheapest;
         harder.n_bits = 4;
         r.context.pow_policy = std::make_shared<const client::IdentityPowPolicy>(
             relay::pow::validate_handshake_difficulty(
                 test::kCheapest, test::kCheapest, relay::pow::CommandRuleTexts{{"37", relay::pow::FixedRule{harder}}})
                 .value());
     },
     "claimed proof-of-work 2 is below required 16"},
    {"NoPayload", [](SessionReceiving&, ControlEnvelope& c) { c.data.clear(); },
     "peer session control payload is missing"},
    {"APayloadSealedToAnotherIdentity",
     [](SessionReceiving& r, ControlEnvelope& c) {
         // Sealed to the owner's key, so the peer's key cannot open it and the three bytes inside
         // are never read as a control.
         c.data = crypto::seal_for_identity(r.owner.identity.public_key(), Bytes{1, 2, 3}).value();
     },
     "peer session control decryption failed: Decrypt: authentication tag mismatch"},
    {"AControlThePeerCannotRead",
     [](SessionReceiving& r, ControlEnvelope& c) {
         // Sealed to the right key, so decryption succeeds and the refusal comes from parsing the
         // three bytes.
         c.data = crypto::seal_for_identity(r.peer.identity.public_key(), Bytes{1, 2, 3}).value();
     },
     "Malformed peer session control"},
};

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, PeerSessionControlRefusals, ::testing::ValuesIn(kControlRows),
                         [](const ::testing::TestParamInfo<ControlRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::corvat::client
