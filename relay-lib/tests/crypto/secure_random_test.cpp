#include "relay/crypto/secure_random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/openssl_handles.hpp"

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

// Many draws, so that the thread's buffer is refilled several times, and
// draws of several nonces at once between them.
TEST(SecureRandom, NonceBytesAreHandedOutOnce) {
    std::set<GcmNonce> seen;
    std::size_t drawn = 0;
    for (int i = 0; i < 600; ++i) {
        std::array<GcmNonce, 3> nonces{};
        const std::size_t count = i % 5 == 0 ? nonces.size() : 1;
        detail::fill_nonce_random({nonces.front().data(), count * sizeof(GcmNonce)});
        for (std::size_t n = 0; n < count; ++n) {
            seen.insert(nonces[n]);
            ++drawn;
        }
    }
    EXPECT_EQ(seen.size(), drawn);
    EXPECT_FALSE(seen.contains(GcmNonce{}));
}

// A forked child must not hand out the bytes its parent's buffer still
// holds: both ends would seal under the same nonces.
TEST(SecureRandom, ForkedChildDrawsOtherNonces) {
    GcmNonce first{};
    detail::fill_nonce_random(first);  // the parent's buffer now holds more
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GcmNonce drawn{};
        detail::fill_nonce_random(drawn);
        const bool written = ::write(pipe_ends[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    GcmNonce from_child{};
    const ssize_t read = ::read(pipe_ends[0], from_child.data(), from_child.size());
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(read, static_cast<ssize_t>(from_child.size()));
    GcmNonce from_parent{};
    detail::fill_nonce_random(from_parent);
    EXPECT_NE(from_child, from_parent);
    EXPECT_NE(from_child, first);
}

}  // namespace
}  // namespace korvane::relay::crypto
