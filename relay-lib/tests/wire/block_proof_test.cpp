/*
 * Checks which block fields feed the proof-of-work challenge and which feed the circuit digest,
 * and how the functions that read encoded bytes refuse bad input. Both digests are computed from
 * the record and again from its encoded buffer, and the two results must agree. A table then makes
 * one change at a time to a base block and compares both digests with those of the unchanged
 * block, under both difficulty modes.
 */
#include "relay/wire/block_proof.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/pow_printing.hpp"

namespace korvane::relay::wire {
namespace {

using pow::express;
using pow::normal;

// 2^53: the first integer timestamp whose successor has no double of its own.
constexpr std::int64_t kTwoTo53 = std::int64_t{1} << 53;

// The timestamp sits exactly at 2^53, so adding 1 can vanish in a conversion to double while
// adding 2 cannot. Bits 39 and 45 of the index are clear, so the rows that flip them set a new
// bit.
Block base_block(const Difficulty& difficulty) {
    Block block;
    block.route = {{1, 2}, {3}};
    block.pub_key = "author";
    block.index = 0x0102030405;
    block.difficulty = difficulty;
    block.prev_hash = {7, 7, 7};
    block.nonce = 99;
    block.timestamp = kTwoTo53;
    block.data = {9, 8, 7, 6};
    return block;
}

std::vector<std::uint8_t> encoded(const Block& block) {
    auto finished = encode_block(block);
    EXPECT_TRUE(finished);
    return {finished->bytes().begin(), finished->bytes().end()};
}

// Both digests of a block, each from the record and from its encoded buffer,
// which must agree.
struct Digests {
    pow::PowChallenge pow;
    pow::CircuitBlockDigest circuit;
};

Digests digests_of(const Block& block) {
    const Digests record{block_pow_challenge(block), routed_block_circuit_digest(block)};
    const auto bytes = encoded(block);
    // The buffer form works on a verified view, so the bytes go through the verifier before the
    // challenge is read from them.
    const auto view = verify_envelope_block(bytes, {});
    EXPECT_TRUE(view);
    const auto from_buffer = block_proof_challenge(*view);
    EXPECT_TRUE(from_buffer) << from_buffer.error();
    EXPECT_EQ(from_buffer->challenge, record.pow);
    EXPECT_EQ(from_buffer->difficulty, block.difficulty);
    EXPECT_EQ(from_buffer->nonce, block.nonce);
    const auto circuit = envelope_block_circuit_digest(bytes);
    EXPECT_TRUE(circuit) << circuit.error();
    EXPECT_EQ(*circuit, record.circuit);
    return record;
}

TEST(BlockDigests, WhatEachDigestBinds) {
    struct Row {
        const char* name;
        std::function<void(Block&)> change;
        bool same_pow;
        bool same_circuit;
    };
    // The two flags say whether the proof-of-work challenge and the circuit digest stay the same.
    // The route must not change the circuit digest, because the onion layers stored there are
    // signed over that digest. The index rows fall on either side of bit 40: the challenge ignores
    // bit 45 but sees bit 39, while the circuit digest sees both. As a double, 2^53 + 1 rounds
    // back to 2^53 and leaves the challenge alone, while 2^53 + 2 is a value of its own.
    const Row rows[] = {
        {"route only", [](Block& b) { b.route.push_back({4}); }, false, true},
        {"route entry bytes", [](Block& b) { b.route[0][0] ^= 1; }, false, true},
        {"index above bit 40", [](Block& b) { b.index ^= std::uint64_t{1} << 45; }, true, false},
        {"index bit 39", [](Block& b) { b.index ^= std::uint64_t{1} << 39; }, false, false},
        {"timestamp 2^53 + 1", [](Block& b) { b.timestamp = kTwoTo53 + 1; }, true, false},
        {"timestamp 2^53 + 2", [](Block& b) { b.timestamp = kTwoTo53 + 2; }, false, false},
        {"nonce and signature",
         [](Block& b) {
             // The nonce is searched for after the challenge is fixed, so a challenge that
             // depended on it would change with each candidate.
             b.nonce = 5;
             b.signature = std::vector<std::uint8_t>{1};
         },
         true, true},
    };
    for (const Difficulty& difficulty : {normal(2, 64, 3, 9, 20, 4), express(6)}) {
        SCOPED_TRACE(difficulty.express ? "express" : "normal");
        const Block base = base_block(difficulty);
        const Digests reference = digests_of(base);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            // A fresh copy for each row keeps one change from leaking into the next.
            Block changed = base;
            row.change(changed);
            const Digests other = digests_of(changed);
            // Comparing the equality with the flag checks both directions: a field that must count
            // and one that must not.
            EXPECT_EQ(other.pow == reference.pow, row.same_pow);
            EXPECT_EQ(other.circuit == reference.circuit, row.same_circuit);
        }
    }
    // The mode chooses the hash function of both digests.
    Block argon = base_block(normal(1, 8, 1, 6));
    Block fast = base_block(express(6));
    EXPECT_NE(routed_block_circuit_digest(argon), routed_block_circuit_digest(fast));
}

TEST(BlockDigests, BufferFormsRefuse) {
    const std::vector<std::uint8_t> garbage{1, 2, 3};
    const auto refused = envelope_block_circuit_digest(garbage);
    ASSERT_FALSE(refused);
    // The verifier's own message has to come through unchanged.
    EXPECT_EQ(refused.error(), verify_envelope_block(garbage, {}).error().message());

    Block unreadable = base_block(express(6));
    // A length of 31, one short of the 32 bytes BLAKE3 gives, still encodes and passes the
    // verifier. It is refused only when a digest or challenge is asked for, with the same text
    // from both functions.
    unreadable.difficulty.hash_len_chars = 31;
    const auto bytes = encoded(unreadable);
    const std::string text = "express proof-of-work requires the full BLAKE3 output length";
    EXPECT_EQ(envelope_block_circuit_digest(bytes).error(), text);
    EXPECT_EQ(block_proof_challenge(*verify_envelope_block(bytes, {})).error(), text);
}

}  // namespace
}  // namespace korvane::relay::wire
