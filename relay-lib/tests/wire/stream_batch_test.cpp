/*
 * Checks the stream batch in both directions: encode_stream_batch packs 2 to 32 payloads into one
 * buffer, and read_stream_batch gives views of them back. Reading has three outcomes, and the
 * tests keep them apart: an error, a buffer that is not a batch at all, and a batch. That is why
 * successful reads are tested as `view && *view`. Input comes from our own encoder, from flatc,
 * and from tables built by hand where a required field has to be missing.
 */
#include "relay/wire/stream_batch.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "relay/protocol/constants.hpp"
#include "relay/schema/generated/stream_batch_generated.h"
#include "support/flatc_tool.hpp"

namespace korvane::relay::wire {
namespace {

using korvane::wire::FinishedBuffer;
using test::flatc_decode;
using test::flatc_encode;
using test::json_bytes;
using test::schema_file;
using Kind = StreamBatchError::Kind;

// The first byte is the seed and each next one is 7 higher, wrapping at 256: seed 2 gives 2, 9,
// 16.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Makes one payload for each size. The position serves as the seed, so members of equal size still
// differ and a swap would show.
std::vector<BatchPayloadBuffer> owned_members(std::vector<std::size_t> sizes) {
    std::vector<BatchPayloadBuffer> members;
    for (std::size_t i = 0; i < sizes.size(); ++i)
        members.emplace_back(pattern(sizes[i], static_cast<std::uint8_t>(i)));
    return members;
}

Kind encode_error(const std::vector<BatchPayloadBuffer>& members) {
    auto result = encode_stream_batch(members);
    EXPECT_FALSE(result.has_value());
    // Malformed stands for an encode that should have failed but did not. The callers expect other
    // kinds, so it cannot pass for a right answer.
    return result ? Kind::Malformed : result.error().kind();
}

// Tries both sides of each limit: 1 and 33 members are refused, 2 and 32 are taken.
TEST(StreamBatchEncode, CountsOutsideTwoToThirtyTwoAreRefused) {
    // No members at all is an error of count, not an empty batch.
    EXPECT_EQ(encode_error(owned_members({})), Kind::InvalidMessageCount);
    EXPECT_EQ(encode_error(owned_members({5})), Kind::InvalidMessageCount);
    EXPECT_EQ(encode_error(owned_members(std::vector<std::size_t>(33, 5))), Kind::InvalidMessageCount);
    EXPECT_TRUE(encode_stream_batch(owned_members({1, 1})).has_value());
    EXPECT_TRUE(encode_stream_batch(owned_members(std::vector<std::size_t>(32, 3))).has_value());
}

TEST(StreamBatchEncode, FirstOffendingMemberDecidesTheError) {
    // An empty member before the bound is crossed wins over a later oversized one.
    EXPECT_EQ(encode_error(owned_members({10, 0, protocol::kMaxStreamBytes})), Kind::EmptyMessage);
    // A member that crosses the bound before any empty member.
    EXPECT_EQ(encode_error(owned_members({10, protocol::kMaxStreamBytes, 0})), Kind::PayloadTooLarge);
    // A member whose read position reached its end has nothing left to send.
    auto members = owned_members({10, 20});
    // The vector still holds 20 bytes, but what counts is the unread part, which is now empty.
    members[1].read_position = 20;
    EXPECT_EQ(encode_error(members), Kind::EmptyMessage);
}

TEST(StreamBatchEncode, PayloadsAtTheBoundPassThePrecheckButNotTheFinishedSize) {
    const std::size_t half = protocol::kMaxStreamBytes / 2;
    // The payloads add up to exactly the bound, but tables, offsets and lengths come on top, so
    // the finished buffer is too large.
    auto exact = owned_members({half, protocol::kMaxStreamBytes - half});
    EXPECT_EQ(encode_error(exact), Kind::PayloadTooLarge);
    // One byte more, and the payloads alone are over the bound. The caller sees the same error
    // kind as above.
    auto over = owned_members({half, protocol::kMaxStreamBytes - half + 1});
    EXPECT_EQ(encode_error(over), Kind::PayloadTooLarge);
}

TEST(StreamBatchEncode, SharedFinishedMemberContributesOnlyItsUnreadBytes) {
    // A finished build of an earlier batch serves as a member's shared payload.
    auto inner = encode_stream_batch(owned_members({3, 4}));
    ASSERT_TRUE(inner);
    // The batch moves into shared ownership, so a member can refer to its bytes by holding a
    // pointer to it.
    auto shared = std::make_shared<const FinishedBuffer>(std::move(*inner));
    BatchPayloadBuffer member(shared);
    // As if five bytes had been sent already; the batch below must start at the sixth.
    member.read_position = 5;
    EXPECT_EQ(encoded_len(member), shared->size() - 5);
    // Points into the shared buffer, which stays alive through `shared` until the comparison at
    // the end.
    const auto expected = serializer_finished_bytes(*shared).subspan(5);

    std::vector<BatchPayloadBuffer> members;
    members.emplace_back(std::vector<std::uint8_t>{1, 2, 3});
    // Copies the member along with its read position, and the payload stays shared.
    members.push_back(member);
    auto batch = encode_stream_batch(members);
    ASSERT_TRUE(batch);
    auto view = read_stream_batch(batch->bytes());
    ASSERT_TRUE(view && *view);
    const auto second = (*view)->message(1);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), expected.begin(), expected.end()));
}

TEST(StreamBatchRoundTrip, OurBatchesReadBackAndFlatcAgrees) {
    // The smallest and the largest count allowed, and one between them.
    for (std::size_t count : {2u, 7u, 32u}) {
        std::vector<std::size_t> sizes(count);
        // Sizes run from 1 to count, so no member is empty and no two have the same length.
        std::iota(sizes.begin(), sizes.end(), 1);
        const auto members = owned_members(sizes);
        auto batch = encode_stream_batch(members);
        ASSERT_TRUE(batch) << count;
        const auto bytes = serializer_finished_bytes(*batch);
        // The identifier follows the four-byte root offset, so it takes bytes 4 to 7.
        EXPECT_EQ(std::memcmp(bytes.data() + 4, "RLSB", 4), 0);

        auto view = read_stream_batch(bytes);
        ASSERT_TRUE(view && *view);
        ASSERT_EQ((*view)->size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto got = (*view)->message(i);
            const auto want = members[i].unread();
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
            // Zero copy: each message lies inside the received bytes.
            EXPECT_GE(got.data(), bytes.data());
            // With the check above it, this shows that the view points into `bytes`, which must
            // therefore outlive it.
            EXPECT_LE(got.data() + got.size(), bytes.data() + bytes.size());
        }

        // flatc reads the same bytes from the schema alone, so an error shared by our writer and
        // reader would still be caught here.
        nlohmann::json want = {{"version", 1}, {"messages", nlohmann::json::array()}};
        for (const auto& m : members)
            want["messages"].push_back({{"payload", json_bytes(m.unread())}});
        EXPECT_EQ(flatc_decode(schema_file("stream_batch"), bytes), want);
    }
}

// Buffers written by flatc from JSON exercise the reader's rules.
TEST(StreamBatchRead, FlatcFixturesMeetTheReaderRules) {
    struct Row {
        const char* json;
        std::optional<Kind> error;  // nullopt: reads
    };
    const std::string two = R"([{"payload":[1]},{"payload":[2,3]}])";
    // Thirty-three messages, one more than a batch may hold.
    std::string many = "[";
    for (int i = 0; i < 33; ++i)
        many += std::string(i ? "," : "") + R"({"payload":[9]})";
    many += "]";
    // Cuts the closing bracket and the last message with its comma, then closes the list again,
    // which leaves 32 messages.
    std::string one_less = many.substr(0, many.size() - 1 - std::string(R"(,{"payload":[9]})").size()) + "]";
    const std::vector<std::pair<std::string, std::optional<Kind>>> rows = {
        {R"({"version":1,"messages":)" + two + "}", std::nullopt},
        {R"({"messages":)" + two + "}", Kind::UnsupportedVersion},
        {R"({"version":2,"messages":)" + two + "}", Kind::UnsupportedVersion},
        {R"({"version":1,"messages":[{"payload":[1]}]})", Kind::InvalidMessageCount},
        {R"({"version":1,"messages":)" + many + "}", Kind::InvalidMessageCount},
        {R"({"version":1,"messages":)" + one_less + "}", std::nullopt},
        {R"({"version":1,"messages":[{"payload":[1]},{"payload":[]}]})", Kind::EmptyMessage},
    };
    // A batch without a version reads as version 0 and is refused just like version 2.
    for (const auto& [json, error] : rows) {
        const auto bytes = flatc_encode(schema_file("stream_batch"), json);
        ASSERT_FALSE(bytes.empty()) << json;
        auto result = read_stream_batch(bytes);
        if (error) {
            ASSERT_FALSE(result) << json;
            // The kind is compared and not the text, which has its own test at the end.
            EXPECT_EQ(result.error().kind(), *error) << json;
        } else {
            ASSERT_TRUE(result && *result) << json;
        }
    }
}

// Tables without their required fields, written below the generated builders
// (which refuse to finish them).
std::vector<std::uint8_t> batch_missing(bool messages, bool payload) {
    // The two flags say which required field to write. With `payload` false only the second
    // message lacks it, so the error has to point at index 1 and not just at the first message.
    flatbuffers::FlatBufferBuilder b;
    flatbuffers::uoffset_t list = 0;
    if (messages) {
        std::vector<flatbuffers::Offset<schema::StreamBatchMessage>> tables;
        for (int i = 0; i < 2; ++i) {
            // Made before the table is opened, as FlatBuffers forbids building a vector inside a
            // table. For the message without a payload it stays in the buffer with nothing
            // pointing to it.
            const auto data = b.CreateVector(std::vector<std::uint8_t>{1});
            const auto start = b.StartTable();
            if (payload || i == 0) b.AddOffset(schema::StreamBatchMessage::VT_PAYLOAD, data);
            tables.emplace_back(b.EndTable(start));
        }
        // Keeps the bare offset, so that it can be added below without the list's type.
        list = b.CreateVector(tables).o;
    }
    const auto start = b.StartTable();
    // The last argument is the default. As 1 differs from it, the version is written and the
    // reader gets past that check to the missing field.
    b.AddElement<std::uint16_t>(schema::StreamBatch::VT_VERSION, 1, 0);
    if (messages) b.AddOffset(schema::StreamBatch::VT_MESSAGES, flatbuffers::Offset<void>(list));
    // The identifier is needed, or the reader would take the buffer for something other than a
    // batch and report no error.
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "RLSB");
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(StreamBatchRead, MissingRequiredFieldsAreMalformedWithTheirTrace) {
    auto no_messages = read_stream_batch(batch_missing(false, true));
    ASSERT_FALSE(no_messages);
    EXPECT_EQ(no_messages.error().message(),
              "stream batch is malformed: required field is missing at StreamBatch.messages");
    // The diagnostic form names the fault and its place as a structure, where message() puts them
    // into a sentence.
    EXPECT_EQ(no_messages.error().diagnostic(), "Malformed(MissingRequiredField { trace: \"StreamBatch.messages\" })");

    auto no_payload = read_stream_batch(batch_missing(true, false));
    ASSERT_FALSE(no_payload);
    EXPECT_EQ(no_payload.error().message(),
              "stream batch is malformed: required field is missing at StreamBatch.messages[1].payload");
}

TEST(StreamBatchRead, SizeAndIdentifierDecideBeforeAnythingElse) {
    // Oversized: refused whatever the content, even without the identifier.
    std::vector<std::uint8_t> big(protocol::kMaxStreamBytes + 1, 0);
    auto too_big = read_stream_batch(big);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "stream batch exceeds maximum receive size");

    // Short or foreign buffers are simply not stream batches.
    auto good = encode_stream_batch(owned_members({4, 4}));
    ASSERT_TRUE(good);
    const auto bytes = good->bytes();
    // Seven bytes end one short of the whole identifier, which would need eight. The read succeeds
    // but holds no batch.
    auto seven = read_stream_batch(bytes.first(7));
    ASSERT_TRUE(seven);
    EXPECT_FALSE(*seven);
    std::vector<std::uint8_t> foreign(bytes.begin(), bytes.end());
    // Changes the last letter of the identifier and leaves the rest a valid batch.
    std::memcpy(foreign.data() + 4, "RLSC", 4);
    auto other = read_stream_batch(foreign);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST(StreamBatchRead, BufferOfExactlyTheBoundReads) {
    // Find member sizes whose finished batch is exactly the bound.
    std::size_t second = protocol::kMaxStreamBytes - 1024;
    auto build = [&](std::size_t n) { return encode_stream_batch(owned_members({512, n})); };
    auto probe = build(second);
    ASSERT_TRUE(probe);
    // Adds what the probe fell short by: a batch 300 bytes under the bound gets a second member
    // 300 bytes longer. The difference cannot go below zero, because the encoder refuses a batch
    // over the bound.
    second += protocol::kMaxStreamBytes - probe->size();
    auto exact = build(second);
    ASSERT_TRUE(exact);
    // Alignment padding could move the size by a few bytes, so the test makes sure it hit the
    // bound before reading.
    ASSERT_EQ(exact->size(), protocol::kMaxStreamBytes);
    auto view = read_stream_batch(exact->bytes());
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->message(1).size(), second);
}

TEST(StreamBatchRead, TruncatedAndCorruptedBuffersAreRefusedSafely) {
    auto good = encode_stream_batch(owned_members({40, 3, 17}));
    ASSERT_TRUE(good);
    const std::vector<std::uint8_t> bytes(good->bytes().begin(), good->bytes().end());
    // Every truncation and every single-byte change either reads cleanly or
    // is refused; AddressSanitizer checks that nothing outside is touched.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // Each cut gets its own allocation of just n bytes, so that AddressSanitizer can notice a
        // read past its end. A cut inside the long vector would hide one.
        std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
        auto result = read_stream_batch(cut);
        // Both an error and "no batch" are fine for a shortened buffer; only a batch that reads is
        // a failure.
        if (result && *result) FAIL() << "truncated batch of " << n << " bytes read as valid";
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Changes the lowest bit, the highest bit, or all eight, which gives small and large
        // changes to offsets and lengths.
        for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
            auto copy = bytes;
            copy[i] ^= flip;
            auto result = read_stream_batch(copy);
            if (result && *result) {
                // A changed byte may lie in a payload and still leave a valid batch. Asking for
                // each message then follows the offsets that the reader accepted.
                for (std::size_t m = 0; m < (*result)->size(); ++m)
                    (void)(*result)->message(m).size();
            }
        }
    }
}

TEST(StreamBatchError, TextsAndDiagnosticForms) {
    // Malformed has no row, because its text depends on what is wrong and where; the test of
    // missing fields covers it.
    const std::vector<std::tuple<Kind, const char*, const char*>> rows = {
        {Kind::PayloadTooLarge, "stream batch exceeds maximum receive size", "PayloadTooLarge"},
        {Kind::InvalidMessageCount, "stream batch has an invalid message count", "InvalidMessageCount"},
        {Kind::EmptyMessage, "stream batch contains an empty message", "EmptyMessage"},
        {Kind::UnsupportedVersion, "stream batch has an unsupported version", "UnsupportedVersion"},
    };
    for (const auto& [kind, text, diag] : rows) {
        EXPECT_EQ(StreamBatchError(kind).message(), text);
        EXPECT_EQ(StreamBatchError(kind).diagnostic(), diag);
    }
}

}  // namespace
}  // namespace korvane::relay::wire
