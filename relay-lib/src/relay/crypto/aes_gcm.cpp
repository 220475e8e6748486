/*
 * Seals and opens messages with AES-256-GCM through OpenSSL. The constructor expands the key once
 * into a context that is afterwards only copied; each call borrows a working context, feeds
 * associated data, then text, then handles the tag, and returns the context to a mutex-guarded
 * pool. A context whose operation failed is destroyed instead of being pooled, so later calls do
 * not inherit its state.
 */
#include "relay/crypto/aes_gcm.hpp"

#include <algorithm>
#include <climits>

#include <openssl/err.h>

namespace korvane::relay::crypto {
namespace {

const EVP_CIPHER* aes_256_gcm() {
    // Fetched once, with thread-safe initialisation, and kept for the life of the process. A
    // failed fetch is kept too, which is why the constructor tests for null.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// EVP updates take int lengths: feed large inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

// Associated data goes in before the text, with no output.
bool add_associated_data(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> data) {
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t n = std::min(kPiece, data.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, nullptr, &written, data.data() + done, static_cast<int>(n)) != 1) {
            return false;
        }
        done += n;
    }
    return true;
}

bool update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) {
    for (std::size_t done = 0; done < in.size();) {
        // 2^30 fits in an int; an input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
        const std::size_t n = std::min(kPiece, in.size() - done);
        int written = 0;
        // GCM gives out one byte for each byte taken in, so any other count would put the next
        // piece at the wrong offset.
        if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n) {
            return false;
        }
        done += n;
    }
    return true;
}

// Working contexts an instance keeps for later calls; more are freed.
constexpr std::size_t kIdleContexts = 16;

}  // namespace

detail::CipherCtxPtr Aes256Gcm::borrow(const GcmNonce& nonce, int encrypt) const {
    detail::CipherCtxPtr ctx;
    {
        // The lock covers only the pool, so copying and initialising contexts does not hold up
        // other threads.
        const std::lock_guard lock(idle_->mutex);
        if (!idle_->contexts.empty()) {
            ctx = std::move(idle_->contexts.back());
            idle_->contexts.pop_back();
        }
    }
    if (!ctx) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), keyed_.get()) != 1) {
            return nullptr;
        }
    }
    // Null cipher and key keep those already loaded; the new nonce restarts the context for
    // another message.
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1) {
        return nullptr;
    }
    return ctx;
}

void Aes256Gcm::give_back(detail::CipherCtxPtr ctx) const {
    if (!ctx) {
        return;
    }
    const std::lock_guard lock(idle_->mutex);
    // When the pool is full, `ctx` is freed on return, after the lock is released.
    if (idle_->contexts.size() < kIdleContexts) {
        idle_->contexts.push_back(std::move(ctx));
    }
}

std::string_view to_string(CipherFailure failure) {
    switch (failure) {
        case CipherFailure::CiphertextTooShort: return "ciphertext is shorter than the authentication tag";
        case CipherFailure::TagMismatch: return "authentication tag mismatch";
        case CipherFailure::InputTooLong: return "input exceeds the AES-GCM length limit";
        case CipherFailure::Internal: return "cipher operation failed";
    }
    return "cipher operation failed";
}

Aes256Gcm::Aes256Gcm(const SecretBytes<32>& key) : keyed_(EVP_CIPHER_CTX_new()) {
    if (!keyed_ || aes_256_gcm() == nullptr ||
        EVP_CipherInit_ex(keyed_.get(), aes_256_gcm(), nullptr, key.data(), nullptr, 1) != 1) {
        detail::fatal_crypto_failure("AES-256-GCM could not be keyed");
    }
}

std::expected<void, CipherFailure> Aes256Gcm::seal(const GcmNonce& nonce, std::span<const std::uint8_t> plaintext,
                                                   std::span<std::uint8_t> out,
                                                   std::span<const std::uint8_t> associated_data) const {
    // Subtracting from the constant avoids the overflow that adding the tag size to a huge length
    // could cause.
    if (plaintext.size() > kGcmMaxSealedSize - kGcmTagSize) {
        return std::unexpected(CipherFailure::InputTooLong);
    }
    if (out.size() != plaintext.size() + kGcmTagSize) {
        return std::unexpected(CipherFailure::Internal);
    }
    auto ctx = borrow(nonce, 1);
    int final_length = 0;
    // The final step produces no bytes in GCM, so the tag can then be written directly behind the
    // ciphertext.
    if (!ctx || !add_associated_data(ctx.get(), associated_data) || !update(ctx.get(), plaintext, out.data()) ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + plaintext.size()) != 1) {
        ERR_clear_error();
        return std::unexpected(CipherFailure::Internal);
    }
    give_back(std::move(ctx));
    return {};
}

std::expected<void, CipherFailure> Aes256Gcm::open(const GcmNonce& nonce, std::span<const std::uint8_t> sealed,
                                                   std::span<std::uint8_t> out,
                                                   std::span<const std::uint8_t> associated_data) const {
    // Must come before the subtraction below, which would otherwise wrap. A 20-byte input splits
    // into 4 bytes of text and 16 of tag.
    if (sealed.size() < kGcmTagSize) {
        return std::unexpected(CipherFailure::CiphertextTooShort);
    }
    if (sealed.size() > kGcmMaxSealedSize) {
        return std::unexpected(CipherFailure::InputTooLong);
    }
    const std::size_t length = sealed.size() - kGcmTagSize;
    if (out.size() != length) {
        return std::unexpected(CipherFailure::Internal);
    }
    auto ctx = borrow(nonce, 0);
    // The expected tag has to be set before the final step, which compares it. The cast is needed
    // because the control call takes a non-const pointer; setting the tag only reads from it.
    if (!ctx || !add_associated_data(ctx.get(), associated_data) ||
        !update(ctx.get(), sealed.first(length), out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                            const_cast<std::uint8_t*>(sealed.data() + length)) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return std::unexpected(CipherFailure::Internal);
    }
    int final_length = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + length, &final_length) != 1) {
        // `update` has already written the decrypted text to `out` before the tag is verified, so
        // it must be wiped here.
        OPENSSL_cleanse(out.data(), out.size());
        ERR_clear_error();
        return std::unexpected(CipherFailure::TagMismatch);
    }
    give_back(std::move(ctx));
    return {};
}

}  // namespace korvane::relay::crypto
