// The sender of a peer-session control exists only as the verified signer
// of its command-37 envelope: a table of envelopes that fail the check, none
// of which yields a sender, and the type itself, which nothing else builds.
#include "relay/session/authenticated_peer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/peer_session_pair.hpp"
#include "testbed/relay_node/channel_answer.hpp"

namespace korvane::relay::session {
namespace {

static_assert(!std::is_constructible_v<AuthenticatedPeer, crypto::PublicKeyBytes>);
static_assert(!std::is_constructible_v<AuthenticatedPeer, crypto::ParsedPublicKey>);
static_assert(!std::is_constructible_v<AuthenticatedPeer, std::string>);
static_assert(!std::is_constructible_v<AuthenticatedPeer, std::span<const std::uint8_t>>);
static_assert(!std::is_default_constructible_v<AuthenticatedPeer>);

const crypto::IdentityKey sender = crypto::testing::seeded_identity(101);
const crypto::IdentityKey other = crypto::testing::seeded_identity(102);

std::vector<std::uint8_t> envelope_with(std::optional<std::uint16_t> command) {
    auto envelope = testbed::relay_node::signed_block_envelope(sender, {1, 2, 3}, test::kCheapProof, command,
                                                               std::string_view(other.text()));
    EXPECT_TRUE(envelope);
    return envelope.value_or(std::vector<std::uint8_t>{});
}

// The envelope rebuilt with its fields or its block's bytes changed after
// signing.
std::vector<std::uint8_t> rebuilt(
    const std::function<void(wire::WireEnvelopeFields&, std::vector<std::uint8_t>& block)>& change) {
    const auto original = envelope_with(protocol::kPeerSessionControlCommand);
    const auto view = wire::read_envelope_view(original);
    EXPECT_TRUE(view);
    std::vector<std::uint8_t> data(view->data.begin(), view->data.end());
    wire::WireEnvelopeFields fields{.pub_key = view->pub_key,
                                    .sig = view->sig,
                                    .data = data,
                                    .target = view->target,
                                    .csig = view->csig,
                                    .cpub = view->cpub,
                                    .cmd = view->cmd};
    change(fields, data);
    fields.data = data;
    const auto built = wire::build_wire_envelope(fields);
    return {built.bytes().begin(), built.bytes().end()};
}

TEST(AuthenticatedPeer, IsTheVerifiedSignerOfAPeerSessionControlEnvelope) {
    const auto verified = verify_peer_control_envelope(envelope_with(protocol::kPeerSessionControlCommand));
    ASSERT_TRUE(verified) << message(verified.error());
    EXPECT_EQ(verified->sender.identity(), sender.public_key().bytes());
    EXPECT_EQ(verified->sender.text(), sender.text());
}

TEST(AuthenticatedPeer, NoSenderComesOutOfAnEnvelopeThatFailsTheCheck) {
    const std::string other_text = other.text();
    const struct {
        const char* name;
        std::vector<std::uint8_t> envelope;
        std::string refusal;
    } rows[] = {
        {"no command", envelope_with(std::nullopt), "envelope carries no signed peer session control"},
        {"another command", envelope_with(36), "envelope carries no signed peer session control"},
        {"another identity named as signer",
         rebuilt([&](wire::WireEnvelopeFields& f, std::vector<std::uint8_t>&) { f.pub_key = other_text; }),
         "block author does not match envelope signer"},
        {"a changed block",
         rebuilt([](wire::WireEnvelopeFields&, std::vector<std::uint8_t>& block) { block.back() ^= 1; }), ""},
        {"the command signature left out",
         rebuilt([](wire::WireEnvelopeFields& f, std::vector<std::uint8_t>&) { f.csig.reset(); }),
         "command signature is missing, invalid, or unexpected"},
        {"the signature cut short",
         rebuilt([](wire::WireEnvelopeFields& f, std::vector<std::uint8_t>&) { f.sig = f.sig.first(63); }),
         "Invalid signature length: expected 64, got 63"},
        {"not an envelope", {0x10, 0x00, 0x00, 0x00}, ""},
    };
    for (const auto& row : rows) {
        const auto verified = verify_peer_control_envelope(row.envelope);
        ASSERT_FALSE(verified) << row.name;
        if (!row.refusal.empty()) {
            EXPECT_EQ(message(verified.error()), row.refusal) << row.name;
        }
    }
}

}  // namespace
}  // namespace korvane::relay::session
