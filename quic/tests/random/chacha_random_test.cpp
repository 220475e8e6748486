#include "quic/random/chacha_random.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace korvane::quic {
namespace {

// The ChaCha20 keystream under `seed`, counter and nonce zero, in one call.
std::vector<std::uint8_t> keystream(const std::array<std::uint8_t, 32>& seed, std::size_t length) {
    std::vector<std::uint8_t> out(length, 0);
    const std::array<std::uint8_t, 16> iv{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, seed.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, out.data(), static_cast<int>(length)), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Draws of any sizes, across the generator's internal blocks, are the one
// ChaCha20 keystream: the first block is the RFC 8439 (A.1, #1) keystream
// under the zero key and nonce, and the whole is the keystream made at once.
TEST(ChaChaRandom, DrawsOfAnySizeFollowTheKeystream) {
    const std::array<std::uint8_t, 32> seed{};
    const std::vector<std::uint8_t> first_block{
        0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53, 0x86, 0xbd, 0x28,
        0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36, 0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7,
        0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48, 0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37,
        0x6a, 0x43, 0xb8, 0xf4, 0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
    ChaChaRandom pieces(seed);
    std::vector<std::uint8_t> drawn;
    for (const std::size_t size : {1u, 3u, 4u, 60u, 187u, 1u, 255u, 256u, 300u, 4u, 1000u}) {
        std::vector<std::uint8_t> piece(size);
        pieces.fill(piece);
        drawn.insert(drawn.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(drawn, keystream(seed, drawn.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(drawn.begin(), drawn.begin() + 64), first_block);
}

}  // namespace
}  // namespace korvane::quic
