// The session packet's encoders against the bytes they made before they
// learned to build in reused storage, recorded from that code for fixed
// fields: the routed block (owned, built in place, and built in place in a
// builder that held a larger block just before), the session envelope (in
// a heap buffer and in a pooled one), and the hop layer (owned, and in a
// builder that held a longer layer). A reused buffer that kept a byte of
// the previous packet, or a field written in another order, shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/session/session_envelope.hpp"
#include "relay/wire/block_in_place.hpp"
#include "relay/wire/circuit_hop_envelope.hpp"
#include "relay/wire/recycled_buffers.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::relay::wire {
namespace {

using crypto::testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// The hex of one whole finished block, the adjacent literals joined into one string. It is also an
// input: envelope() decodes it and wraps it, so a new value here means recording kEnvelope again
// too.
const std::string kBlock =
    "1c0000001800300008000c000000100014001c0024001800000007001800000000000001dc000000a800000090000000"
    "6800000018000000341200000000000000002a36fe9c97170000000046000000030a11181f262d343b424950575e656c"
    "737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bc"
    "c3cad1d8dfe600002000000000000000000000000000000000000000000000000000000000000000000000000d000000"
    "010000000800000001012000000000002b00000041414141414141414141414141414141414141414141414141414141"
    "41414141414141414141414141414100010000000c000000000006000800040006000000040000003200000044444444"
    "444444444444444444444444444444444444444444444444444444444444444444444444444444444444444444440000";
// The envelope that envelope() builds from kAuthor, kBlock, kLayer and its two proofs. Three rows
// share it, since where the buffer comes from must not change a byte.
const std::string kEnvelope =
    "240000000000000000001a001400100000000c00000000000000000000000800000004001a0000001800000000010000"
    "340100008402000008000c0006000800080000000000010004000000020000007c0000001000000000000a0014000400"
    "0c0008000a000000340000000c0000000600000000000000200000002121212121212121212121212121212121212121"
    "212121212121212121212121200000001111111111111111111111111111111111111111111111111111111111111111"
    "00000a00180004000c0008000a0000003800000010000000050000000000000000000000200000002020202020202020"
    "202020202020202020202020202020202020202020202020200000001010101010101010101010101010101010101010"
    "101010101010101010101010320000004444444444444444444444444444444444444444444444444444444444444444"
    "4444444444444444444444444444444444440000500100001c0000001800300008000c000000100014001c0024001800"
    "000007001800000000000001dc000000a8000000900000006800000018000000341200000000000000002a36fe9c9717"
    "0000000046000000030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d14"
    "1b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8dfe6000020000000000000000000000000000000"
    "00000000000000000000000000000000000000000d000000010000000800000001012000000000002b00000041414141"
    "41414141414141414141414141414141414141414141414141414141414141414141414141414100010000000c000000"
    "000006000800040006000000040000003200000044444444444444444444444444444444444444444444444444444444"
    "4444444444444444444444444444444444444444444400002b0000004141414141414141414141414141414141414141"
    "414141414141414141414141414141414141414141414100";
// The layer built from a name of 43 'N' characters and kLayer, with no third field. Both hop rows
// must make it.
const std::string kHopLayer =
    "0c00000008000c0004000800080000004000000004000000320000004444444444444444444444444444444444444444"
    "44444444444444444444444444444444444444444444444444444444444400002b0000004e4e4e4e4e4e4e4e4e4e4e4e"
    "4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e00";

// These fields end up in the recorded bytes, so a change to one of them breaks the comparison even
// when the encoders are right.
const Difficulty kCheapest{.express = true, .n_bits = 1, .hash_len_chars = 32};
// The parentheses matter: they ask for 43 copies of 'A', where braces would make a string of two
// characters.
const std::string kAuthor(43, 'A');
// Used in three places: as the block's one route layer, as the layer given to the envelope, and as
// the body of the hop layer.
const Bytes kLayer(50, 0x44);
const std::array<std::uint8_t, 32> kPrevHash{};
// In nanoseconds. It must stay the same instant as the 1'700'000'000 seconds that owned_block
// passes, as both feed the same recording.
constexpr std::int64_t kTimestamp = 1'700'000'000'000'000'000LL;
// A fixed number, not a mined one: these tests compare bytes and do not check the proof of work.
constexpr std::uint64_t kNonce = 0x1234;

// Seventy bytes that differ from one another, so data shifted or cut by one byte cannot match.
// Byte 0 is 3, byte 1 is 10, byte 36 is 255 and byte 37 wraps to 6.
Bytes recorded_data() {
    Bytes data(70);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

// The recorded block built in place in `builder`.
std::string in_place(flatbuffers::FlatBufferBuilder& builder, std::span<const std::uint8_t> data,
                     std::span<const std::uint8_t> layer) {
    // The span only borrows the layer's bytes, so the caller's vector has to outlive this call.
    const std::array<std::span<const std::uint8_t>, 1> route{layer};
    auto block = BlockInPlace::start(builder, route, kAuthor, kCheapest, kPrevHash, data.size());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string. The empty string returned on failure then fails the row's comparison as well.
    EXPECT_TRUE(block) << block.error();
    if (!block) return {};
    // start() was told only the size of the data, so the bytes are written into the reserved space
    // here, before finish() closes the block. The copy does not check bounds and relies on that
    // space being data.size() long.
    std::copy(data.begin(), data.end(), block->data().begin());
    return to_hex(block->finish(0, kNonce, kTimestamp));
}

std::string owned_block() {
    // The same field values as in_place, by the other way of building: 32 zero bytes stand where
    // in_place passes kPrevHash, and the time is given as a clock value.
    Block block = Block::create(0, Bytes(32, 0), kCheapest, {kLayer}, recorded_data(), kAuthor,
                                std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    block.nonce = kNonce;
    // The encoded buffer is a temporary that lives to the end of this statement, long enough for
    // to_hex to copy it into text.
    return to_hex(encode_block(block).value().bytes());
}

std::string envelope(flatbuffers::Allocator* buffers) {
    // Takes the recorded block instead of encoding a new one, so a fault in the block encoder
    // fails the block rows and leaves the envelope rows to speak for the envelope alone.
    const Bytes block = crypto::testing::from_hex(kBlock);
    std::vector<session::SessionProofFields> proofs(2);
    // The two proofs differ in every field, so swapping them shows: ids of 0x10 and 0x11, tags of
    // 0x20 and 0x21, sequences 5 and 6.
    for (std::size_t i = 0; i < proofs.size(); ++i) {
        proofs[i].session_id.fill(static_cast<std::uint8_t>(0x10 + i));
        proofs[i].tag.fill(static_cast<std::uint8_t>(0x20 + i));
        proofs[i].sequence = 5 + i;
    }
    auto encoded = session::encode_session_envelope(kAuthor, block, proofs, std::nullopt,
                                                    std::span<const std::uint8_t>(kLayer), buffers);
    EXPECT_TRUE(encoded);
    return encoded ? to_hex(encoded->bytes()) : std::string();
}

TEST(RecordedPacketBytes, EveryEncoderMakesTheRecordedBytes) {
    // Shared by the in-place rows and declared outside the table, because the lambdas hold it by
    // reference. It starts at 64 bytes, less than the block needs, so the first build also has to
    // grow it.
    flatbuffers::FlatBufferBuilder reused(64);
    flatbuffers::FlatBufferBuilder layers(64);
    // Each row holds a function, not a result, so the encoders run one after another in the loop
    // below. That order decides what a shared builder or the pool held before.
    const struct {
        const char* name;
        std::function<std::string()> encode;
        const std::string& recorded;
    } rows[] = {
        {"owned block", owned_block, kBlock},
        {"block in place", [&] { return in_place(reused, recorded_data(), kLayer); }, kBlock},
        {"block in place after a larger one",
         [&] {
             // Longer data and a longer layer, filled with bytes other than the recorded ones, so
             // that leftovers would be visible. Nothing clears the builder between the two calls:
             // start() itself has to make it ready again.
             in_place(reused, Bytes(5000, 0xEE), Bytes(300, 0xDD));
             return in_place(reused, recorded_data(), kLayer);
         },
         kBlock},
        {"envelope on the heap", [] { return envelope(nullptr); }, kEnvelope},
        {"envelope in a pooled buffer", [] { return envelope(&recycled_buffers()); }, kEnvelope},
        {"envelope in a pooled buffer given back by a larger one",
         [] {
             {
                 // The inner scope is needed: given_back takes the builder's storage and returns
                 // it to the pool when destroyed at the closing brace, before envelope() asks for
                 // a buffer.
                 flatbuffers::FlatBufferBuilder larger(6000, &recycled_buffers());
                 const Bytes filler(5000, 0xEE);
                 larger.Finish(larger.CreateVector(filler));
                 const auto given_back = korvane::wire::FinishedBuffer::take(larger);
             }
             return envelope(&recycled_buffers());
         },
         kEnvelope},
        {"owned hop layer", [] { return to_hex(build_hop_layer(std::string(43, 'N'), kLayer, std::nullopt)); },
         kHopLayer},
        {"hop layer after a longer one",
         [&] {
             // This layer is longer in both parts and also carries the optional third field, which
             // the next one leaves out, so an old length or a field left over from it would show.
             build_hop_layer(layers, std::string(400, 'L'), Bytes(900, 0xCC), Bytes(40, 0xBB));
             return to_hex(build_hop_layer(layers, std::string(43, 'N'), kLayer, std::nullopt));
         },
         kHopLayer},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which encoder
    // differed.
    for (const auto& row : rows)
        EXPECT_EQ(row.encode(), row.recorded) << row.name;
}

}  // namespace
}  // namespace korvane::relay::wire
