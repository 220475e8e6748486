/*
 * Compares the BLAKE3 functions with the b3sum command-line tool, which has to be installed where
 * the tests run. Inputs come from patterned and go to the tool through a temporary file, while the
 * digests are compared as hex text. Plain, keyed and key-derivation modes are covered, then input
 * in pieces and output longer than 32 bytes.
 */
#include "relay/crypto/blake3_hasher.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "crypto/test_peers.hpp"
#include "relay/crypto/domain_labels.hpp"

namespace korvane::relay::crypto {
namespace {

using testing::from_hex;
using testing::run_with_input;
using testing::TempFile;
using testing::to_hex;

std::vector<std::uint8_t> patterned(std::size_t length) {
    // The input pattern of the official BLAKE3 vectors: byte i is i mod 251.
    std::vector<std::uint8_t> data(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The period 251 shares no factor with 64 or 1024, so neighbouring blocks and chunks
        // differ and a swapped or repeated one changes the hash.
        data[i] = static_cast<std::uint8_t>(i % 251);
    }
    return data;
}

// The input travels in a file because b3sum reads the key from standard input when run with
// --keyed.
std::string b3sum(const std::string& options, std::span<const std::uint8_t> input,
                  std::span<const std::uint8_t> stdin_bytes = {}) {
    const TempFile file(input);
    std::string out = run_with_input("b3sum --no-names " + options + " '" + file.path() + "'", stdin_bytes);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Lengths around the chunk (1024) and block (64) boundaries and a
// multi-chunk input that takes the SIMD paths.
constexpr std::size_t kLengths[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 65536, 102401};

TEST(Blake3Hasher, AllModesMatchB3sum) {
    std::array<std::uint8_t, 32> key{};
    std::iota(key.begin(), key.end(), std::uint8_t{100});
    for (const std::size_t length : kLengths) {
        SCOPED_TRACE(length);
        const auto data = patterned(length);
        EXPECT_EQ(to_hex(blake3_hash(data)), b3sum("", data));
        EXPECT_EQ(to_hex(blake3_keyed_hash(key, data)), b3sum("--keyed", data, key));
        EXPECT_EQ(to_hex(blake3_derive_key(labels::kExpressPowContext, data)),
                  b3sum("--derive-key '" + std::string(labels::kExpressPowContext) + "'", data));
    }
}

TEST(Blake3Hasher, IncrementalAndExtendedOutputMatchB3sum) {
    const auto data = patterned(5000);
    // The pieces are 1, 1500 and 3499 bytes long, so the chunk boundary at 1024 falls inside the
    // second and the one at 2048 inside the third.
    Blake3Hasher hasher;
    // Uneven pieces across chunk boundaries.
    hasher.update(std::span(data).first(1))
        .update(std::span(data).subspan(1, 1500))
        .update(std::span(data).subspan(1501));
    EXPECT_EQ(hasher.finalize(), blake3_hash(data));

    std::vector<std::uint8_t> wide(131);
    // Finalizes the same hasher a second time, so the first call must have left its state intact.
    // 131 is two 64-byte output blocks and three bytes of a third.
    hasher.finalize(wide);
    EXPECT_EQ(to_hex(wide), b3sum("--length 131", data));
}

TEST(Blake3Hasher, PeerSessionContextIsHashOfItsLabel) {
    const std::string_view label = labels::kPeerSessionContext;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
    EXPECT_EQ(to_hex(labels::peer_session_context()), b3sum("", bytes));
}

}  // namespace
}  // namespace korvane::relay::crypto
