/*
 * Builds one probe buffer with flatc for the whole suite and verifies it from chosen distances
 * past an 8-byte boundary. One test checks when the bytes are borrowed or copied and that fields
 * read back from whichever storage the result keeps; the other checks that refusals carry the
 * verifier's fault. Placing the probe rewrites the fixture's storage, so a borrowed result must
 * not be used after the next placement.
 */
#include "wire/verified_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/flatc_tool.hpp"

namespace korvane::wire {
namespace {

// The probe schema's root, read through the runtime's generic table access
// (slot 0: label, slot 5: big).
using Holder = flatbuffers::Table;
// Generic table access takes vtable offsets, not slots: 4 + 2 * slot, so slot 5 becomes 14.
constexpr flatbuffers::voffset_t kLabel = 4;
constexpr flatbuffers::voffset_t kBig = 14;

class VerifiedBufferTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto probe = test::test_file("fixtures/verifier_probe.fbs");
        schema_ = new std::vector<std::uint8_t>(test::flatc_binary_schema(probe));
        ASSERT_FALSE(schema_->empty());
        format_ = new BufferFormat(*schema_, "probe.Holder");
        bytes_ = new std::vector<std::uint8_t>(test::flatc_encode(probe, R"({"label":"x","big":1234605616436508552})"));
        ASSERT_FALSE(bytes_->empty());
    }
    static void TearDownTestSuite() {
        delete bytes_;
        delete format_;
        delete schema_;
    }

    // The probe buffer `shift` bytes past an 8-byte boundary.
    std::span<const std::uint8_t> placed_at(std::size_t shift) {
        // Rounding down loses at most 7 bytes and the two extra words add 16, leaving room for
        // shifts up to 9.
        storage_.assign(bytes_->size() / 8 + 2, 0);
        auto* at = reinterpret_cast<std::uint8_t*>(storage_.data()) + shift;
        std::memcpy(at, bytes_->data(), bytes_->size());
        return {at, bytes_->size()};
    }

    static inline std::vector<std::uint8_t>* schema_ = nullptr;
    static inline BufferFormat* format_ = nullptr;
    static inline std::vector<std::uint8_t>* bytes_ = nullptr;
    std::vector<std::uint64_t> storage_;
};

TEST_F(VerifiedBufferTest, RootIsReadInPlaceOrFromAnAlignedCopy) {
    ASSERT_EQ(format_->alignment(), 8u);
    struct Row {
        std::size_t shift;
        std::size_t alignment;  // 0: the format's own
        bool copied;
    };
    // A shift of 4 misses the format's 8-byte alignment but meets the base one, so only the
    // requested alignment decides whether it is copied; a shift of 2 fails even the base.
    for (const Row row :
         {Row{0, 0, false}, Row{4, 0, true}, Row{4, kVerifyBaseAlignment, false}, Row{2, kVerifyBaseAlignment, true}}) {
        const auto bytes = placed_at(row.shift);
        auto verified = row.alignment == 0 ? verify_root<Holder>(*format_, bytes)
                                           : verify_root_at<Holder>(*format_, bytes, row.alignment);
        ASSERT_TRUE(verified) << row.shift;
        EXPECT_EQ(verified->storage().is_copy(), row.copied) << row.shift;
        EXPECT_EQ(verified->bytes().data() == bytes.data(), !row.copied) << row.shift;
        // The root lies inside the bytes the buffer keeps.
        const auto* root = reinterpret_cast<const std::uint8_t*>(&verified->root());
        EXPECT_GE(root, verified->bytes().data());
        EXPECT_LT(root, verified->bytes().data() + verified->bytes().size());
        // The borrowed row at shift 4 leaves the 64-bit field misaligned, so it is read only when
        // the kept bytes start on an 8-byte boundary.
        if (reinterpret_cast<std::uintptr_t>(verified->bytes().data()) % 8 == 0) {
            EXPECT_EQ(verified->root().GetField<std::uint64_t>(kBig, 0), 1234605616436508552ULL);
        }
        EXPECT_EQ(verified->root().GetPointer<const flatbuffers::String*>(kLabel)->str(), "x");
    }
}

TEST_F(VerifiedBufferTest, RefusalsAreTheVerifiersOwn) {
    auto damaged = *bytes_;
    // Byte 3 is the top byte of the little-endian root offset, making it at least 0x7F000000.
    damaged[3] = 0x7F;  // root offset far outside the buffer
    const auto refused = verify_root<Holder>(*format_, damaged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (VerifyError{VerifyFault::RootOffsetInvalid, "Holder"}));

    // Limits reach the verifier.
    const auto limited = verify_root<Holder>(*format_, placed_at(0), {.max_apparent_size = 8});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().fault, VerifyFault::ApparentSizeLimitExceeded);
}

}  // namespace
}  // namespace korvane::wire
