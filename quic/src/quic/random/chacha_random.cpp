/*
 * Encrypts zeros with one ChaCha20 context, keyed in the constructor, and serves the result from a
 * buffer. The context's position and used_ carry over between fill calls, so each draw continues
 * where the last ended.
 */
#include "quic/random/chacha_random.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "quic/coding/invariant.hpp"

namespace korvane::quic {

namespace {
EVP_CIPHER_CTX* as_ctx(void* p) {
    return static_cast<EVP_CIPHER_CTX*>(p);
}
}  // namespace

ChaChaRandom::ChaChaRandom(const std::array<std::uint8_t, 32>& seed) : ctx_(EVP_CIPHER_CTX_new()) {
    // Counter 0, nonce 0.
    const std::array<std::uint8_t, 16> iv{};
    if (ctx_ == nullptr || EVP_EncryptInit_ex(as_ctx(ctx_), EVP_chacha20(), nullptr, seed.data(), iv.data()) != 1) {
        invariant_failed("the ChaCha20 generator could not be set up");
    }
}

ChaChaRandom::~ChaChaRandom() {
    // Undrawn keystream may remain in the buffer.
    OPENSSL_cleanse(block_.data(), block_.size());
    EVP_CIPHER_CTX_free(as_ctx(ctx_));
}

void ChaChaRandom::fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        if (used_ == block_.size()) {
            // Encrypting zeros yields the bare keystream; without the reset the previous block
            // would be mixed into the next.
            std::memset(block_.data(), 0, block_.size());
            int written = 0;
            if (EVP_EncryptUpdate(as_ctx(ctx_), block_.data(), &written, block_.data(),
                                  static_cast<int>(block_.size())) != 1 ||
                static_cast<std::size_t>(written) != block_.size()) {
                invariant_failed("the ChaCha20 generator failed");
            }
            used_ = 0;
        }
        // With used_ at 250, a 10-byte draw copies 6 bytes, refills, then copies 4 and leaves
        // used_ at 4.
        const std::size_t n = std::min(out.size(), block_.size() - used_);
        std::memcpy(out.data(), block_.data() + used_, n);
        used_ += n;
        out = out.subspan(n);
    }
}

}  // namespace korvane::quic
