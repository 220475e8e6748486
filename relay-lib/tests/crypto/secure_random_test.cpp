#include "relay/crypto/secure_random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvane::relay::crypto {
namespace {

TEST(SecureRandom, SixteenByteValuesDoNotRepeat) {
    std::set<std::array<std::uint8_t, 16>> seen;
    for (int i = 0; i < 256; ++i) {
        seen.insert(random_16_bytes());
    }
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_FALSE(seen.contains(std::array<std::uint8_t, 16>{}));
}

}  // namespace
}  // namespace korvane::relay::crypto
