/*
 * Checks the routed block's encoder, readers, size arithmetic and proof check against one another.
 * Blocks made in memory pass through encode_block and come back through Block::from_bytes or
 * parse_block_view, while flatc, working from the schema, acts as an independent second reader and
 * writer. Where neither can produce the wanted bytes, a table is built by hand with the
 * FlatBuffers builder. The proof test depends on order: the challenge is taken from the encoded
 * block, the nonce is mined for it, and the block is encoded again with that nonce.
 */
#include "relay/wire/routed_block.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "relay/pow/proof.hpp"
#include "relay/schema/generated/routed_block_generated.h"
#include "relay/wire/block_proof.hpp"
#include "support/flatc_tool.hpp"

namespace korvane::relay::wire {
namespace {

using korvane::wire::VerifyError;
using korvane::wire::VerifyFault;
using korvane::wire::VerifyLimits;
using test::flatc_decode;
using test::flatc_encode;
using test::json_bytes;
using test::schema_file;

// The seven numbers all differ, so two of them swapped in the packed difficulty would not go
// unseen.
const Difficulty kArgon2{.express = false,
                         .t_cost = 2,
                         .m_cost = 64,
                         .p_cost = 3,
                         .n_bits = 9,
                         .hash_len_chars = 20,
                         .compression_level = 4,
                         .compression_type = 0};
// At 6 bits about one nonce in 64 passes, which keeps mining short. The hash length has to be 32
// here, as the reader refuses a shorter one in express mode.
const Difficulty kExpress{.express = true, .n_bits = 6, .hash_len_chars = 32};

// Picks values at the edges: an index wider than 32 bits, the largest nonce, and an empty layer
// between two filled ones, which must keep its place in the route.
Block sample_block() {
    Block block = Block::create(0x0102030405, {7, 7, 7}, kArgon2, {{1, 2}, {}, {3}}, {9, 8, 7, 6}, "author",
                                std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    block.nonce = 0xFFFFFFFFFFFFFFFFULL;
    block.signature = std::vector<std::uint8_t>{5, 5};
    return block;
}

// Returns a copy, so the bytes outlive the finished buffer, which is destroyed on return.
std::vector<std::uint8_t> encoded(const Block& block) {
    auto finished = encode_block(block);
    EXPECT_TRUE(finished);
    return {finished->bytes().begin(), finished->bytes().end()};
}

// Gives the table without the generated accessors, which answer a missing field with its default
// and so cannot tell absent from zero. The reference points into the caller's bytes, and nothing
// is verified first.
const flatbuffers::Table& raw_root(std::span<const std::uint8_t> bytes) {
    return *flatbuffers::GetRoot<flatbuffers::Table>(bytes.data());
}

TEST(RoutedBlock, RoundTripThroughOurReaderAndFlatc) {
    const Block block = sample_block();
    const auto bytes = encoded(block);
    auto back = Block::from_bytes(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, block);
    // 1'700'000'000 seconds are stored as nanoseconds, hence the nine added zeros.
    EXPECT_EQ(back->timestamp, 1'700'000'000'000'000'000LL);

    // What flatc should print. The difficulty is 13 packed bytes: t_cost 2 and m_cost 64 as four
    // little-endian bytes each, then 3, 9, 20, 4 and 0 in one byte each. There is no "express"
    // key, because false is the default and is not written.
    const nlohmann::json want = {
        {"route", {{{"data", {1, 2}}}, {{"data", nlohmann::json::array()}}, {{"data", {3}}}}},
        {"pub_key", "author"},
        {"index", 0x0102030405},
        {"diff", {2, 0, 0, 0, 64, 0, 0, 0, 3, 9, 20, 4, 0}},
        {"prev_hash", {7, 7, 7}},
        {"nonce", 0xFFFFFFFFFFFFFFFFULL},
        {"timestamp", 1'700'000'000'000'000'000LL},
        {"data", {9, 8, 7, 6}},
        {"signature", {5, 5}},
    };
    EXPECT_EQ(flatc_decode(schema_file("routed_block"), bytes), want);
}

TEST(RoutedBlock, ZeroScalarsAreLeftOutAndSignaturePresenceSurvives) {
    Block block =
        Block::create(0, {}, kExpress, {}, {}, "", std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(block.timestamp, 0);  // a clock before the epoch
    // Express mode is turned off to bring its field to the default. The hash length of 16, which
    // express mode would refuse, must then read back.
    block.difficulty.express = false;
    block.difficulty.hash_len_chars = 16;
    const auto plain = encoded(block);
    const auto& table = raw_root(plain);
    // Scalars equal to their default take no space in the table, and a signature that was not set
    // has no entry either.
    for (auto slot : {schema::Block::VT_INDEX, schema::Block::VT_NONCE, schema::Block::VT_TIMESTAMP,
                      schema::Block::VT_EXPRESS, schema::Block::VT_SIGNATURE})
        EXPECT_FALSE(table.CheckField(slot)) << slot;
    // Vectors and strings are written even when empty, so a reader finds them present with length
    // zero.
    for (auto slot : {schema::Block::VT_ROUTE, schema::Block::VT_PUB_KEY, schema::Block::VT_DIFF,
                      schema::Block::VT_PREV_HASH, schema::Block::VT_DATA})
        EXPECT_TRUE(table.CheckField(slot)) << slot;
    auto back = Block::from_bytes(plain);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, block);
    EXPECT_FALSE(back->signature);

    // An empty signature is not the same as none: it has to come back as a value holding no bytes.
    block.signature = std::vector<std::uint8_t>{};
    auto with_empty = Block::from_bytes(encoded(block));
    ASSERT_TRUE(with_empty);
    ASSERT_TRUE(with_empty->signature);
    EXPECT_TRUE(with_empty->signature->empty());
}

TEST(RoutedBlock, DifficultyRulesOfTheReader) {
    // Reads as t_cost 1, m_cost 8, p_cost 1, 4 bits and hash length 32. The rows below change one
    // thing at a time from it.
    const std::string ok13 = "[1,0,0,0,8,0,0,0,1,4,32,0,0]";
    struct Row {
        std::string json;
        // No value means the block must read; otherwise the exact text of the refusal.
        std::optional<std::string> error;
    };
    // Twelve difficulty bytes are too few, while a fourteenth is ignored. A hash length of 31 is
    // refused in the row that sets express mode.
    const std::vector<Row> rows = {
        {R"({"pub_key":"a","diff":)" + ok13 + "}", std::nullopt},
        {R"({"pub_key":"a"})", "Missing difficulty"},
        {R"({"diff":[1,0,0,0,8,0,0,0,1,4,32,0]})", "Insufficient bytes for difficulty"},
        {R"({"diff":[1,0,0,0,8,0,0,0,1,4,32,0,0,99]})", std::nullopt},
        {R"({"diff":[1,0,0,0,8,0,0,0,1,4,31,0,0],"express":true})",
         "express proof-of-work requires the full BLAKE3 output length"},
        {R"({"diff":[1,0,0,0,8,0,0,0,1,4,32,10,0]})", "difficulty compression parameters are unsupported"},
        {R"({"diff":[0,0,0,0,8,0,0,0,1,4,32,0,0]})", "difficulty t_cost is outside the supported range"},
    };
    for (const auto& row : rows) {
        const auto bytes = flatc_encode(schema_file("routed_block"), row.json);
        ASSERT_FALSE(bytes.empty()) << row.json;
        auto block = Block::from_bytes(bytes);
        if (row.error) {
            ASSERT_FALSE(block) << row.json;
            EXPECT_EQ(block.error(), *row.error) << row.json;
        } else {
            ASSERT_TRUE(block) << row.json << ": " << block.error();
            // Confirms the numbers came from the right bytes, also in the row with the extra byte
            // at the end.
            EXPECT_EQ(block->difficulty.t_cost, 1u);
            EXPECT_EQ(block->difficulty.n_bits, 4);
        }
    }

    // A stored express byte of 2 is neither mode.
    const std::vector<std::uint8_t> diff{1, 0, 0, 0, 8, 0, 0, 0, 1, 4, 32, 0, 0};
    flatbuffers::FlatBufferBuilder e;
    // The vector has to be finished before StartTable, as FlatBuffers does not allow one object to
    // be built inside another.
    const auto p = e.CreateVector(diff);
    const auto start = e.StartTable();
    e.AddOffset(schema::Block::VT_DIFF, p);
    // Written as a raw byte, since a bool could not carry the 2. The last argument is the default:
    // a value equal to it would be left out.
    e.AddElement<std::uint8_t>(schema::Block::VT_EXPRESS, 2, 0);
    e.Finish(flatbuffers::Offset<void>(e.EndTable(start)));
    const std::vector<std::uint8_t> bytes(e.GetBufferPointer(), e.GetBufferPointer() + e.GetSize());
    auto two = Block::from_bytes(bytes);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "unsupported proof-of-work mode");
}

TEST(RoutedBlock, ShortBuffersAndSessionEnvelopeLimits) {
    // A FlatBuffer opens with a four-byte root offset, so 0 to 3 bytes cannot hold even that.
    for (std::size_t n = 0; n < 4; ++n) {
        std::vector<std::uint8_t> tiny(n, 0);
        auto block = Block::from_bytes(tiny);
        ASSERT_FALSE(block);
        EXPECT_EQ(block.error(), "FlatBuffer block error: buffer is too short at Block");
    }
    // Two tables allow for the block and one route layer. With two layers, the second is the third
    // table and the error names it as route[1].
    const VerifyLimits session{.max_depth = 2, .max_tables = 2, .max_apparent_size = 1'048'576};
    Block one = sample_block();
    one.route = {{1}};
    EXPECT_TRUE(verify_envelope_block(encoded(one), session));
    Block two = sample_block();
    two.route = {{1}, {2}};
    auto refused = verify_envelope_block(encoded(two), session);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (VerifyError{VerifyFault::TableLimitExceeded, "Block.route[1]"}));
}

TEST(RoutedBlock, NestedBlockAtFourModEightReadsItsWideFieldsFromACopy) {
    const Block block = sample_block();
    const auto bytes = encoded(block);
    // Words of 64 bits start on a multiple of 8, so adding 4 puts the block at 4 modulo 8. The two
    // spare words make room for that shift: 200 bytes get 27 words, or 216 bytes, and need 204.
    std::vector<std::uint64_t> storage(bytes.size() / 8 + 2);
    auto* at = reinterpret_cast<std::uint8_t*>(storage.data()) + 4;
    std::memcpy(at, bytes.data(), bytes.size());
    auto view = parse_block_view({at, bytes.size()});
    ASSERT_TRUE(view);
    // A different address shows that the view moved to its own copy.
    EXPECT_NE(view->bytes().data(), at);
    EXPECT_EQ(view->nonce(), block.nonce);
    EXPECT_EQ(view->index(), block.index);
    EXPECT_EQ(view->timestamp(), block.timestamp);
}

TEST(RoutedBlock, BuilderCapacityIsCheckedArithmetic) {
    // 269 fixed bytes, the byte lengths, and 64 for each of the 2 layers: 269 + 43 + 32 + 1000 +
    // 10 + 128 = 1482.
    EXPECT_EQ(block_builder_capacity(43, 32, 1000, 0, 10, 2), 269u + 43 + 32 + 1000 + 10 + 128);
    const std::uint64_t limit = 2'147'483'648ULL;
    EXPECT_EQ(block_builder_capacity(limit - 269, 0, 0, 0, 0, 0), limit);
    EXPECT_FALSE(block_builder_capacity(limit - 268, 0, 0, 0, 0, 0));
    // The layers alone come to the limit, and the fixed 269 bytes take the sum over it.
    EXPECT_FALSE(block_builder_capacity(0, 0, 0, 0, 0, limit / 64));
    EXPECT_FALSE(block_builder_capacity(~0ULL, 1, 0, 0, 0, 0));
    // Without a check this would wrap: (2^63 - 1) * 64 + 269 leaves 205 in 64 bits, which looks
    // like a small valid size.
    EXPECT_FALSE(block_builder_capacity(0, 0, 0, 0, 0, ~0ULL / 2));
}

TEST(RoutedBlockProof, MinedNonceVerifiesAndTamperingBreaksIt) {
    Block block = Block::create(3, {1}, kExpress, {{4, 4}}, {1, 2, 3}, "author",
                                std::chrono::system_clock::time_point(std::chrono::seconds(5)));
    // Taken before the nonce is known. The proof still holds once the nonce is stored, so the
    // challenge must not depend on it.
    auto challenge = block_proof_challenge(*parse_block_view(encoded(block)));
    ASSERT_TRUE(challenge);
    std::atomic<bool> cancel{false};
    auto nonce = pow::mine_proof(block.difficulty, challenge->challenge, cancel);
    ASSERT_TRUE(nonce);
    block.nonce = *nonce;
    EXPECT_TRUE(block_has_valid_proof(*parse_block_view(encoded(block))));

    // The nonce does not carry over to other contents (at 6 bits a changed
    // block still accepts it with probability 1/64).
    int accepted = 0;
    // Eight changed blocks are tried because one could pass by luck. About 8/64 of a pass is
    // expected, and three or more come up roughly once in 4700 runs of random nonces.
    for (std::uint8_t d = 0; d < 8; ++d) {
        Block changed = block;
        changed.data.push_back(d);
        accepted += block_has_valid_proof(*parse_block_view(encoded(changed)));
    }
    EXPECT_LT(accepted, 3);

    // The nonce stays as mined; only the difficulty becomes one the reader refuses, and the answer
    // must be a plain false.
    Block unreadable = block;
    unreadable.difficulty.hash_len_chars = 31;  // refused express difficulty
    EXPECT_FALSE(block_has_valid_proof(*parse_block_view(encoded(unreadable))));
}

}  // namespace
}  // namespace korvane::relay::wire
