#include "wire/buffer_verifier.hpp"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/text/utf8.hpp"
#include "support/flatc_tool.hpp"

namespace korvane::wire {
namespace {

using Fault = VerifyFault;

class BufferVerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        schema_bytes_ =
            new std::vector<std::uint8_t>(test::flatc_binary_schema(test::test_file("fixtures/verifier_probe.fbs")));
        ASSERT_FALSE(schema_bytes_->empty());
        format_ = new BufferFormat(*schema_bytes_, "probe.Holder");
    }
    static void TearDownTestSuite() {
        delete format_;
        delete schema_bytes_;
    }

    static std::vector<std::uint8_t> from_json(const std::string& json) {
        auto bytes = test::flatc_encode(test::test_file("fixtures/verifier_probe.fbs"), json);
        EXPECT_FALSE(bytes.empty()) << json;
        return bytes;
    }

    static std::expected<void, VerifyError> verify(std::span<const std::uint8_t> bytes, VerifyLimits limits = {}) {
        auto aligned = AlignedBytes::borrow_or_copy(bytes, format_->alignment());
        return verify_buffer(*format_, aligned.bytes(), limits);
    }

    static void expect_refused(std::span<const std::uint8_t> bytes, Fault fault, std::string trace,
                               VerifyLimits limits = {}) {
        auto result = verify(bytes, limits);
        ASSERT_FALSE(result) << "expected " << to_string(fault) << " at " << trace;
        EXPECT_EQ(result.error(), (VerifyError{fault, trace})) << result.error().message();
    }

    static inline std::vector<std::uint8_t>* schema_bytes_ = nullptr;
    static inline BufferFormat* format_ = nullptr;
};

// Unions written below flatc and the generated builders, which never write
// half a union.
// `tag` is the stored tag (nothing stored when absent; 0 is stored as 0).
std::vector<std::uint8_t> holder_with_union(std::optional<std::uint8_t> tag, bool value) {
    flatbuffers::FlatBufferBuilder b;
    const auto label = b.CreateString("x");
    const auto leaf_name = b.CreateString("leaf");
    auto leaf_start = b.StartTable();
    b.AddOffset(4, leaf_name);
    const auto leaf = b.EndTable(leaf_start);
    const auto start = b.StartTable();
    b.AddOffset(4, label);  // label (slot 0)
    // thing_type (slot 1); the default argument differs so that 0 is stored too.
    if (tag) b.AddElement<std::uint8_t>(6, *tag, static_cast<std::uint8_t>(*tag + 1));
    if (value) b.AddOffset(8, flatbuffers::Offset<void>(leaf));  // thing (slot 2)
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST_F(BufferVerifierTest, UnionTagAndValueMustComeTogether) {
    constexpr std::uint8_t kLeaf = 1;
    EXPECT_TRUE(verify(holder_with_union(kLeaf, true)));
    EXPECT_TRUE(verify(holder_with_union(std::nullopt, false)));
    expect_refused(holder_with_union(kLeaf, false), Fault::UnionTypeWithoutValue, "Holder.thing");
    expect_refused(holder_with_union(std::nullopt, true), Fault::UnionValueWithoutType, "Holder.thing");
    // Presence decides, not the tag's value: a stored NONE with a value is
    // left to the reader, like any tag the schema does not know; a stored
    // NONE without a value is half a union.
    EXPECT_TRUE(verify(holder_with_union(0, true)));
    EXPECT_TRUE(verify(holder_with_union(200, true)));
    expect_refused(holder_with_union(0, false), Fault::UnionTypeWithoutValue, "Holder.thing");
    // The union's member is verified as its own table.
    auto bad = from_json(R"({"label":"x","thing_type":"Leaf","thing":{"name":"ab"}})");
    auto at = std::search(bad.begin(), bad.end(), std::begin("ab"), std::end("ab") - 1);
    ASSERT_NE(at, bad.end());
    at[1] = 0xFF;
    expect_refused(bad, Fault::InvalidUtf8, "Holder.thing(Thing::Leaf).name");
}

TEST_F(BufferVerifierTest, StringsMustBeTerminatedUtf8) {
    auto bytes = from_json(R"({"label":"ok","names":["one","two"]})");
    EXPECT_TRUE(verify(bytes));
    auto bad = bytes;
    auto at = std::search(bad.begin(), bad.end(), std::begin("two"), std::end("two") - 1);
    at[1] = 0xC0;  // overlong lead byte
    expect_refused(bad, Fault::InvalidUtf8, "Holder.names[1]");
    auto open = bytes;
    at = std::search(open.begin(), open.end(), std::begin("two"), std::end("two") - 1);
    at[3] = 'x';  // overwrite the terminator
    expect_refused(open, Fault::StringNotTerminated, "Holder.names[1]");
}

TEST_F(BufferVerifierTest, LimitsOnDepthTablesAndApparentSize) {
    const auto deep =
        from_json(R"({"label":"x","thing_type":"Node","thing":{"child":{"child":{"leaf":{"name":"n"}}}}})");
    EXPECT_TRUE(verify(deep, {.max_depth = 5}));
    expect_refused(deep, Fault::DepthLimitExceeded, "Holder.thing(Thing::Node).child.child.leaf", {.max_depth = 4});

    // A path longer than the verifier keeps inline (40 nested nodes) still
    // traces every segment.
    std::string nested = R"({"leaf":{"name":"n"}})";
    std::string trace = "Holder.thing(Thing::Node)";
    for (int i = 0; i < 40; ++i) {
        nested = R"({"child":)" + nested + "}";
        trace += ".child";
    }
    const auto deeper = from_json(R"({"label":"x","thing_type":"Node","thing":)" + nested + "}");
    EXPECT_TRUE(verify(deeper, {.max_depth = 64}));
    expect_refused(deeper, Fault::DepthLimitExceeded, trace + ".leaf", {.max_depth = 42});

    const auto wide = from_json(R"({"label":"x","leaves":[{},{},{}]})");
    EXPECT_TRUE(verify(wide, {.max_tables = 4}));
    expect_refused(wide, Fault::TableLimitExceeded, "Holder.leaves[2]", {.max_tables = 3});

    // One leaf referenced from many vector slots: small on the wire, large to
    // a reader that visits every slot.
    flatbuffers::FlatBufferBuilder b;
    const auto label = b.CreateString("x");
    const auto values = b.CreateVector(std::vector<std::uint64_t>(64, 7));
    auto leaf_start = b.StartTable();
    b.AddOffset(6, values);
    const flatbuffers::Offset<void> leaf(b.EndTable(leaf_start));
    const auto leaves = b.CreateVector(std::vector<flatbuffers::Offset<void>>(100, leaf));
    const auto start = b.StartTable();
    b.AddOffset(4, label);
    b.AddOffset(10, leaves);
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    std::span<const std::uint8_t> shared(b.GetBufferPointer(), b.GetSize());
    ASSERT_LT(shared.size(), 1200u);
    EXPECT_TRUE(verify(shared));
    auto result = verify(shared, {.max_apparent_size = 10'000});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault, Fault::ApparentSizeLimitExceeded);
}

// Whole buffers as builders write them pass with their tail padding; one
// byte more, or a padding byte that is not zero, is refused when asked.
TEST_F(BufferVerifierTest, TrailingBytesAreRefusedWhenTheBufferIsTheWholeRecord) {
    constexpr VerifyLimits kWhole{.refuse_trailing_bytes = true};
    const std::string documents[] = {
        R"({"label":"x"})",
        R"({"label":"abc","big":7})",
        R"({"label":"x","names":["one","three"]})",
        R"({"label":"x","leaves":[{"name":"a","values":[1,2,3]},{"name":"bcd"}]})",
        R"({"label":"x","thing_type":"Node","thing":{"child":{"leaf":{"values":[9]}}}})",
    };
    for (const auto& json : documents) {
        SCOPED_TRACE(json);
        auto bytes = from_json(json);
        EXPECT_TRUE(verify(bytes, kWhole));
        for (const std::uint8_t extra : {0x00, 0x5A}) {
            auto longer = bytes;
            longer.insert(longer.end(), 8, extra);
            EXPECT_TRUE(verify(longer));
            expect_refused(longer, Fault::TrailingBytes, "Holder", kWhole);
        }
        // Whatever zero padding the builder left, a non-zero byte in it is refused.
        auto last = bytes;
        if (last.back() == 0) {
            last.back() = 1;
            EXPECT_FALSE(verify(last, kWhole) && verify(last));
        }
    }
    // Unions of hand-made layouts reach every byte as well.
    EXPECT_TRUE(verify(holder_with_union(1, true), kWhole));
}

TEST_F(BufferVerifierTest, MisalignedBuffersAreCopiedNotReadInPlace) {
    const auto bytes = from_json(R"({"label":"x","big":1234605616436508552})");
    ASSERT_EQ(format_->alignment(), 8u);
    std::vector<std::uint64_t> storage(bytes.size() / 8 + 2);
    auto place = [&](std::size_t shift) {
        auto* at = reinterpret_cast<std::uint8_t*>(storage.data()) + shift;
        std::memcpy(at, bytes.data(), bytes.size());
        return std::span<const std::uint8_t>(at, bytes.size());
    };

    // Offsets themselves cannot be read below 4-byte alignment.
    auto odd = verify_buffer(*format_, place(2));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().fault, Fault::BufferMisaligned);

    // A nested buffer at 4 mod 8 verifies, but its 8-byte field may only be
    // read from an aligned copy.
    const auto nested = place(4);
    ASSERT_TRUE(verify_buffer(*format_, nested));
    auto aligned = AlignedBytes::borrow_or_copy(nested, format_->alignment());
    EXPECT_TRUE(aligned.is_copy());
    ASSERT_TRUE(verify_buffer(*format_, aligned.bytes()));
    const auto* root = flatbuffers::GetRoot<flatbuffers::Table>(aligned.bytes().data());
    EXPECT_EQ(root->GetField<std::uint64_t>(14, 0), 1234605616436508552ULL);

    auto borrowed = AlignedBytes::borrow_or_copy(place(0), 8);
    EXPECT_FALSE(borrowed.is_copy());
}

TEST_F(BufferVerifierTest, StructuralDamageIsRefusedWithoutReadingOutside) {
    const auto bytes = from_json(R"({"label":"hello","thing_type":"Leaf","thing":{"name":"n","values":[1,2]},)"
                                 R"("leaves":[{"name":"a"},{"values":[3]}],"names":["p","q"],"big":9})");
    ASSERT_TRUE(verify(bytes));
    expect_refused(std::span(bytes).first(8), Fault::BufferTooShort, "Holder");
    auto bad_root = bytes;
    bad_root[3] = 0x7F;
    expect_refused(bad_root, Fault::RootOffsetInvalid, "Holder");
    // Every truncation and single-byte change: refused or valid, never an
    // out-of-bounds read (AddressSanitizer).
    for (std::size_t n = 0; n < bytes.size(); ++n)
        (void)verify(std::span(bytes).first(n));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (std::uint8_t flip : {0x01, 0x04, 0x40, 0x80, 0xFF}) {
            auto copy = bytes;
            copy[i] ^= flip;
            (void)verify(copy);
        }
    }
}

TEST(Utf8, StrictDecodingRules) {
    const std::vector<std::pair<std::string, bool>> rows = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},           // é
        {"\xE2\x82\xAC", true},       // €
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x80\x80", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF0\x80\x80\x80", false},  // overlong
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},          // lone continuation
        {"\xE2\x82", false},      // truncated
        {"\xE2\x28\xA1", false},  // bad continuation
    };
    for (const auto& [text, valid] : rows) {
        EXPECT_EQ(platform::text::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
                  valid)
            << testing::PrintToString(text);
    }
}

TEST(VerifyError, MessageAndDiagnosticForms) {
    const VerifyError error{VerifyFault::MissingRequiredField, "StreamBatch.messages[1].payload"};
    EXPECT_EQ(error.message(), "required field is missing at StreamBatch.messages[1].payload");
    EXPECT_EQ(error.diagnostic(), "MissingRequiredField { trace: \"StreamBatch.messages[1].payload\" }");
}

}  // namespace
}  // namespace korvane::wire
