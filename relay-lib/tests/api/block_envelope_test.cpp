/*
 * Builds block envelopes and reads them back to check the signature, the fields written, the
 * refusals and the size limit. The helpers create blocks whose contents are fixed apart from
 * author, route and data. Envelopes that are to be signed need mined_block, because signing is
 * refused without a valid proof, whereas the unsigned cases get by with unmined_block. Expected
 * failures are compared by their message text.
 */
#include "relay/api/block_envelope.hpp"

#include <gtest/gtest.h>

#include "crypto/test_peers.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/signed_envelope_verification.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "support/pow_printing.hpp"

namespace korvane::relay::api {
namespace {

using pow::express;
using Bytes = std::vector<std::uint8_t>;

crypto::IdentityKey identity(std::uint8_t n) {
    return crypto::testing::seeded_identity(n);
}

// The fixed timestamp keeps the blocks the same from run to run, and the low difficulty keeps
// mining short.
wire::Block unmined_block(const std::string& author, std::vector<Bytes> route = {}, Bytes data = {1, 2, 3}) {
    return wire::Block::create(9, Bytes(32, 0x11), express(6), std::move(route), std::move(data), author,
                               std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
}

wire::Block mined_block(const std::string& author, std::vector<Bytes> route = {}) {
    auto block = unmined_block(author, std::move(route));
    const std::atomic<bool> keep_going{false};
    EXPECT_TRUE(wire::mine_block_proof(block, keep_going));
    return block;
}

// An envelope kept together with the view that borrows from it.
struct ReadBack {
    korvane::wire::FinishedBuffer bytes;
    wire::EnvelopeView view;
};

// Takes the result by value so that the buffer can be moved into the returned object. The view's
// spans point into those bytes, so reading from a temporary would leave them dangling.
ReadBack read(std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> built) {
    EXPECT_TRUE(built) << message(built.error());
    auto view = *wire::read_envelope_view(built->bytes());
    return ReadBack{std::move(*built), std::move(view)};
}

class BlockEnvelopeTest : public ::testing::Test {
protected:
    // Two different identities let the tests tell the envelope's signer from the block's author.
    crypto::IdentityKey me = identity(7);
    crypto::IdentityKey other = identity(8);
};

TEST_F(BlockEnvelopeTest, SignedEnvelopeVerifiesWithAndWithoutCommand) {
    const auto block = mined_block(me.text());
    const auto plain = build_block_envelope(me, block, {.target = "target-id"});
    ASSERT_TRUE(plain) << message(plain.error());
    const auto verified = wire::verify_signed_envelope(plain->bytes());
    ASSERT_TRUE(verified) << wire::message(verified.error());
    EXPECT_EQ(verified->command_state, wire::CommandState::NoCommand);
    EXPECT_EQ(verified->envelope.target, "target-id");
    EXPECT_EQ(verified->signer, me.public_key());
    // Decoding the payload again shows that the block, proof included, travels unchanged inside
    // the envelope.
    EXPECT_EQ(wire::Block::from_bytes(verified->envelope.data), block);

    // With a command the envelope also carries the signer's text in cpub, and verification reports
    // VerifiedCommand instead of NoCommand.
    const auto command = build_block_envelope(me, block, {.command = 22});
    ASSERT_TRUE(command) << message(command.error());
    const auto verified_command = wire::verify_signed_envelope(command->bytes());
    ASSERT_TRUE(verified_command) << wire::message(verified_command.error());
    EXPECT_EQ(verified_command->command_state, wire::CommandState::VerifiedCommand);
    EXPECT_EQ(verified_command->envelope.cpub, me.text());
}

TEST_F(BlockEnvelopeTest, FieldsWritten) {
    const auto block = mined_block(me.text());
    // The ttl is capped, so 200,000 comes back as 172,800. Zero is left out and reads as none, and
    // 60 lies below the cap and is unchanged.
    EXPECT_EQ(read(build_block_envelope(me, block, {.ttl = 200'000})).view.ttl, 172'800);
    EXPECT_EQ(read(build_block_envelope(me, block, {.ttl = 0})).view.ttl, std::nullopt);
    EXPECT_EQ(read(build_block_envelope(me, block, {.ttl = 60})).view.ttl, 60);

    const auto routed = mined_block(me.text(), {Bytes{0xA1, 0xA2}, Bytes{0xB1}});
    // For a routed block the first hop, A1 A2, is written as circuit_hop and the requested target
    // is dropped.
    const auto routed_envelope = read(build_block_envelope(me, routed, {.target = "ignored"}));
    const auto& view = routed_envelope.view;
    EXPECT_EQ(view.target, std::nullopt);
    ASSERT_TRUE(view.circuit_hop);
    // std::span has no equality operator, so the bytes are copied into a vector for the
    // comparison.
    EXPECT_EQ(Bytes(view.circuit_hop->begin(), view.circuit_hop->end()), (Bytes{0xA1, 0xA2}));

    // Unsigned: the block's own author, an empty signature, never a command.
    const auto foreign = unmined_block(other.text());
    const auto unsigned_envelope = read(build_block_envelope(me, foreign, {.skip_signing = true}));
    const auto& unsigned_view = unsigned_envelope.view;
    EXPECT_EQ(unsigned_view.pub_key, other.text());
    EXPECT_TRUE(unsigned_view.sig.empty());
    EXPECT_EQ(unsigned_view.cmd, std::nullopt);
    EXPECT_EQ(unsigned_view.csig, std::nullopt);
    EXPECT_EQ(unsigned_view.cpub, std::nullopt);
}

TEST_F(BlockEnvelopeTest, Refusals) {
    const auto block = mined_block(me.text());
    auto unproven = block;
    ++unproven.nonce;
    // At such a low difficulty the next nonce may happen to be valid as well, so the search goes
    // on until one really fails.
    while (pow::verify_proof_of_work(wire::block_pow_challenge(unproven), unproven.difficulty, unproven.nonce)) {
        ++unproven.nonce;
    }
    auto invalid_difficulty = block;
    // The nonce is left as mined; only the difficulty is spoiled, and the refusal uses the same
    // text as a bad nonce.
    invalid_difficulty.difficulty.hash_len_chars = 31;

    struct Row {
        const char* name;
        std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> result;
        const char* text;
    };
    // Each row has a single fault. The foreign block, for instance, is properly mined, so only its
    // author can be the cause. The envelopes are built while the table is initialised, and the
    // loop below only inspects the results.
    const Row rows[] = {
        {"command without signing", build_block_envelope(me, block, {.command = 1, .skip_signing = true}),
         "command envelopes cannot skip signing"},
        {"foreign author signed", build_block_envelope(me, mined_block(other.text()), {}),
         "block author does not match envelope signer"},
        {"nonce that does not verify", build_block_envelope(me, unproven, {}),
         "signed block does not contain valid proof-of-work"},
        {"invalid difficulty", build_block_envelope(me, invalid_difficulty, {}),
         "signed block does not contain valid proof-of-work"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Has to be an ASSERT, because calling error() on a result that holds a value is
        // undefined.
        ASSERT_FALSE(row.result.has_value());
        EXPECT_EQ(message(row.result.error()), row.text);
    }
}

TEST_F(BlockEnvelopeTest, MinedBlockComparison) {
    const auto block = mined_block(me.text(), {Bytes{0xA1}});
    // Matches the block in every respect. The build on the next line is the control case, which
    // shows that the refusals further down come from the changes alone.
    const MinedBlock mined{.block = block, .nonce = block.nonce, .difficulty = block.difficulty};
    EXPECT_TRUE(build_mined_block_envelope(me, block, mined, {.command = 37}));

    // Changes only the block being sent; the mined record stays as it was, so each case is one
    // deviation from it.
    const auto refusal = [&](auto change) {
        auto sent = block;
        change(sent);
        const auto result = build_mined_block_envelope(me, sent, mined, {});
        return result ? std::string("built") : message(result.error());
    };
    const std::string fields = "serialized fields do not match the immutable mined block";
    const std::string proof = "serialized block does not match its mined proof";
    // The nonce is not among the compared fields, so a different nonce gets past that step and is
    // caught by the proof comparison.
    EXPECT_EQ(refusal([](auto& b) { b.nonce += 1; }), proof);
    EXPECT_EQ(refusal([](auto& b) { b.difficulty.n_bits = 7; }), fields) << "the packed difficulty differs first";
    EXPECT_EQ(refusal([](auto& b) { b.data.push_back(4); }), fields);
    EXPECT_EQ(refusal([](auto& b) { b.index += 1; }), fields);
    EXPECT_EQ(refusal([](auto& b) { b.timestamp += 1; }), fields);
    EXPECT_EQ(refusal([](auto& b) { b.prev_hash.clear(); }), fields);
    EXPECT_EQ(refusal([](auto& b) { b.route.push_back({1}); }), fields);
    EXPECT_EQ(refusal([](auto& b) { b.signature = Bytes{}; }), fields) << "present and empty is not absent";

    // The proof record itself may disagree with the block it claims.
    auto other_mode = mined;
    // The block inside the record still equals the one sent, so the field comparison passes and
    // the mismatch shows up only against the recorded difficulty.
    other_mode.difficulty.express = false;
    EXPECT_EQ(message(build_mined_block_envelope(me, block, other_mode, {}).error()), proof);
}

TEST_F(BlockEnvelopeTest, SerializedBlockSizeLimit) {
    // Finished blocks grow in steps of their alignment, so look for the
    // payload that lands exactly on the limit and the first one past it.
    std::optional<wire::Block> at_limit, past_limit;
    std::size_t past_size = 0;
    // The encoded size includes the other fields as well, so the limit is reached with a payload
    // somewhat below it; starting 400 bytes short leaves room for them. The loop ends at the first
    // block past the limit.
    for (std::size_t len = protocol::kMaxBlockBytes - 400; len < protocol::kMaxBlockBytes && !past_limit; ++len) {
        // Left unmined, as the envelopes below skip signing and a proof search for every length
        // would be wasted.
        auto block = unmined_block(other.text(), {}, Bytes(len, 0x33));
        const auto size = wire::encode_block(block)->size();
        if (size == protocol::kMaxBlockBytes) {
            // Because of padding several payload lengths can encode to the same size, and the
            // longest one that still fits is the one kept.
            at_limit = block;
        } else if (size > protocol::kMaxBlockBytes) {
            past_limit = block;
            past_size = size;
        }
    }
    // Stops the test here if the search missed either block, since both optionals are dereferenced
    // below.
    ASSERT_TRUE(at_limit && past_limit);
    EXPECT_TRUE(build_block_envelope(me, *at_limit, {.skip_signing = true}));
    const auto refused = build_block_envelope(me, *past_limit, {.skip_signing = true});
    ASSERT_FALSE(refused);
    // The message must give the real encoded size, which is why the loop recorded it. The block
    // exactly at the limit was accepted just above, so the limit is inclusive.
    EXPECT_EQ(message(refused.error()),
              "Serialized block exceeds maximum size: " + std::to_string(past_size) + " > 1048576 bytes");
    // Formats an error made by hand, so the text for one byte over the limit is pinned
    // independently of how blocks are padded.
    EXPECT_EQ(message(BlockEnvelopeError{.kind = BlockEnvelopeError::Kind::BlockTooLarge, .length = 1'048'577}),
              "Serialized block exceeds maximum size: 1048577 > 1048576 bytes");
}

}  // namespace
}  // namespace korvane::relay::api
