#include "quic/random/chacha_random.hpp"

#include <openssl/evp.h>

#include <climits>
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
    EVP_CIPHER_CTX_free(as_ctx(ctx_));
}

void ChaChaRandom::fill(std::span<std::uint8_t> out) {
    std::memset(out.data(), 0, out.size());
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX / 2);
        int written = 0;
        if (EVP_EncryptUpdate(as_ctx(ctx_), out.data(), &written, out.data(), static_cast<int>(chunk)) != 1 ||
            static_cast<std::size_t>(written) != chunk) {
            invariant_failed("the ChaCha20 generator failed");
        }
        out = out.subspan(chunk);
    }
}

}  // namespace korvane::quic
