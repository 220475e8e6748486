/*
 * Checks that an envelope decoded into an owned record gives back the block and the fields it was
 * built with. One mined block goes into a signed and an unsigned envelope; the second argument of
 * the decoder says whether a missing signature is accepted. Malformed bytes are refused either
 * way.
 */
#include "relay/wire/owned_envelope.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/wire/block_mining.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pow::express;

TEST(DecodeOwnedEnvelope, CheckedAndUncheckedForms) {
    const auto me = crypto::testing::seeded_identity(3);
    auto block = wire::Block::create(4, Bytes(32, 1), express(6), {}, Bytes{5, 6}, me.text(),
                                     std::chrono::system_clock::time_point(std::chrono::seconds(42)));
    // The search stops when this flag is true, so false lets it run to the end.
    const std::atomic<bool> keep_going{false};
    // Mining writes the nonce into the block, so it must come before the envelopes are built for
    // the comparisons with the block to hold.
    ASSERT_TRUE(mine_block_proof(block, keep_going));

    const auto signed_envelope = *api::build_block_envelope(me, block, {.target = "recipient", .command = 37});
    const auto checked = decode_owned_envelope(signed_envelope.bytes(), false);
    ASSERT_TRUE(checked) << message(checked.error());
    EXPECT_EQ(checked->block, block);
    EXPECT_EQ(checked->pub_key, me.text());
    EXPECT_EQ(checked->target, "recipient");
    EXPECT_EQ(checked->cmd, 37);
    // The builder was given no cpub, and it comes out as the signer's own text.
    EXPECT_EQ(checked->cpub, me.text());
    EXPECT_EQ(checked->sig.size(), 64u);
    EXPECT_EQ(checked->command_state, wire::CommandState::VerifiedCommand);
    EXPECT_TRUE(checked->verified);

    const auto unsigned_envelope = *api::build_block_envelope(me, block, {.skip_signing = true});
    const auto unchecked = decode_owned_envelope(unsigned_envelope.bytes(), true);
    ASSERT_TRUE(unchecked) << message(unchecked.error());
    EXPECT_EQ(unchecked->block, block);
    EXPECT_EQ(unchecked->command_state, wire::CommandState::NoCommand);

    // These bytes were accepted just above, so the flag alone makes the difference; the empty
    // signature is reported as length 0.
    const auto refused = decode_owned_envelope(unsigned_envelope.bytes(), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), "Invalid signature length: expected 64, got 0");

    const Bytes garbage{0, 1, 2};
    // Three bytes cannot hold an envelope. Both forms report a serializer error, so with checking
    // on, the structure is refused before the signature length is looked at.
    EXPECT_TRUE(message(decode_owned_envelope(garbage, true).error()).starts_with("Serializer error: "));
    EXPECT_TRUE(message(decode_owned_envelope(garbage, false).error()).starts_with("Serializer error: "));
}

}  // namespace
}  // namespace korvane::relay::wire
