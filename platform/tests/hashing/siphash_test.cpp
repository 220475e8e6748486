#include "platform/hashing/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace korvane::platform::hashing {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

TEST(SipHash, MatchesTheReferenceVectorOfTheAlgorithmsPaper) {
    // SipHash-2-4, key 00..0f, messages 00..0e and empty.
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    EXPECT_EQ(siphash(key, counting_bytes(15), 2, 4), 0xa129ca6149be45e5ULL);
    EXPECT_EQ(siphash(key, {}, 2, 4), 0x726fdb47dd0e0e31ULL);
}

TEST(SipHash, OneThreeAgreesWithPythonsByteStringHash) {
    // Python hashes byte strings with SipHash-1-3; PYTHONHASHSEED=0 makes
    // its key zero. It hashes the empty string to 0 without SipHash, so the
    // lengths start at 1 and cover every tail length and several blocks.
    std::string command =
        "PYTHONHASHSEED=0 " KORVANE_PYTHON " -c 'for n in range(1, 41): print(hash(bytes(range(n))) % 2**64)'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::uint64_t> expected;
    unsigned long long value = 0;
    while (std::fscanf(pipe, "%llu", &value) == 1)
        expected.push_back(value);
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_EQ(expected.size(), 40u);
    for (std::size_t n = 1; n <= expected.size(); ++n)
        EXPECT_EQ(siphash13(SipKey{}, counting_bytes(n)), expected[n - 1]) << "length " << n;
}

TEST(KeyedHash, TextAndBytesHashAlikeAndTheKeyMatters) {
    const std::string text = "korvane";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const KeyedHash process;
    EXPECT_EQ(process(text), process(std::string_view(text)));
    EXPECT_EQ(process(text), process(bytes));
    EXPECT_EQ(KeyedHash(process_hash_key())(text), process(text));
    EXPECT_NE(KeyedHash(SipKey{1, 2})(text), KeyedHash(SipKey{1, 3})(text));
}

}  // namespace
}  // namespace korvane::platform::hashing
