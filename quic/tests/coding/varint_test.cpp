/*
 * Checks the variable-length integer codec in both directions, then the cursor and writer for
 * fixed-width and length-prefixed fields. Input is written as hex, turned into shared bytes and
 * read through a cursor; output is gathered in a buffer and compared by size or as hex. A read
 * past the end must give an error value, not a number.
 */
#include <gtest/gtest.h>

#include "quic/coding/byte_cursor.hpp"
#include "quic/coding/byte_writer.hpp"
#include "support/hex.hpp"

namespace korvane::quic {
namespace {

using test::from_hex;
using test::to_hex;

ByteCursor cursor_of(std::string_view hex) {
    return ByteCursor(SharedBytes::from_vector(from_hex(hex)));
}

TEST(VarInt, EncodesShortestForm) {
    const struct {
        std::uint64_t value;
        std::size_t size;
    } cases[] = {
        {0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8}, {VarInt::kMaxValue, 8}};
    // The cases sit on both sides of each length boundary: 63 still fits one byte and 64 takes
    // two, 16383 takes two and 16384 four.
    for (const auto& c : cases) {
        OutputBuffer out;
        encode_varint(out, *VarInt::from_u64(c.value));
        EXPECT_EQ(out.size(), c.size) << c.value;
        EXPECT_EQ(varint_size(c.value), c.size) << c.value;
        ByteCursor cursor(SharedBytes::from_vector(out));
        EXPECT_EQ(cursor.decode_varint()->value(), c.value);
        EXPECT_FALSE(cursor.has_remaining());
    }
    EXPECT_EQ(VarInt::from_u64(VarInt::kMaxValue + 1).error(), CodingError::VarIntBoundsExceeded);
}

// The worked examples of the QUIC transport's sample decoding table.
TEST(VarInt, DecodesReferenceExamples) {
    const struct {
        std::string_view hex;
        std::uint64_t value;
    } cases[] = {
        {"c2197c5eff14e88c", 151288809941952652}, {"9d7f3e7d", 494878333}, {"7bbd", 15293}, {"25", 37}, {"4025", 37}};
    // The last case is a longer form than 37 needs: the top bits 01 of 4025 select two bytes and
    // the other 14 bits hold 0x25. Decoding accepts it, while the encoder below writes plain 25.
    for (const auto& c : cases) {
        auto cursor = cursor_of(c.hex);
        EXPECT_EQ(cursor.decode_varint()->value(), c.value) << c.hex;
        EXPECT_FALSE(cursor.has_remaining());
    }
    OutputBuffer out;
    encode_varint(out, VarInt::from_u64_unchecked(151288809941952652));
    encode_varint(out, VarInt::from_u64_unchecked(494878333));
    encode_varint(out, VarInt::from_u64_unchecked(15293));
    encode_varint(out, VarInt::from_u64_unchecked(37));
    EXPECT_EQ(to_hex(out), "c2197c5eff14e88c9d7f3e7d7bbd25");
}

TEST(VarInt, ShortInputIsUnexpectedEnd) {
    // The non-empty inputs are one byte short of what their first byte announces: 40 needs two
    // bytes, 80 four and c0 eight.
    for (std::string_view hex : {"", "40", "800000", "c0000000000000"}) {
        auto cursor = cursor_of(hex);
        EXPECT_EQ(cursor.decode_varint().error(), CodingError::UnexpectedEnd) << hex;
    }
    EXPECT_EQ(debug_name(CodingError::UnexpectedEnd), "UnexpectedEnd");
    EXPECT_EQ(debug_name(CodingError::VarIntBoundsExceeded), "VarIntBoundsExceeded");
}

TEST(ByteCursor, FixedWidthReadsAreBigEndian) {
    auto cursor = cursor_of("01 0203 04050607 08090a0b0c0d0e0f");
    EXPECT_EQ(*cursor.read_u8(), 0x01);
    EXPECT_EQ(*cursor.read_u16(), 0x0203);
    EXPECT_EQ(*cursor.read_u32(), 0x04050607u);
    EXPECT_EQ(*cursor.read_u64(), 0x08090a0b0c0d0e0fu);
    // All 1 + 2 + 4 + 8 = 15 bytes are used up.
    EXPECT_EQ(cursor.read_u8().error(), CodingError::UnexpectedEnd);

    OutputBuffer out;
    write_u8(out, 1);
    write_u16(out, 0x0203);
    write_u32(out, 0x04050607);
    write_u64(out, 0x08090a0b0c0d0e0f);
    EXPECT_EQ(to_hex(out), "0102030405060708090a0b0c0d0e0f");
}

TEST(ByteCursor, LengthPrefixedBytesAreSharedViews) {
    auto cursor = cursor_of("03616263 00 05aabb");
    auto abc = cursor.take_length_prefixed();
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->as_chars(), "abc");
    EXPECT_EQ(abc->data(), cursor.bytes().data() + 1);  // no copy
    auto empty = cursor.take_length_prefixed();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    const std::size_t before = cursor.position();
    // The prefix promises five bytes, but two follow.
    EXPECT_EQ(cursor.take_length_prefixed().error(), CodingError::UnexpectedEnd);
    (void)before;
}

}  // namespace
}  // namespace korvane::quic
