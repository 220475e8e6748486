// Token sealing for tests: AES-256-GCM under a per-salt key hashed from a
// fixed secret, a replay log that remembers every salt, and a settable
// clock. The server role has no production implementation in this system.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>

#include "quic/tokens/address_validation_token.hpp"

namespace korvane::quic::test {

class GcmTokenAead final : public TokenAead {
public:
    explicit GcmTokenAead(const std::array<std::uint8_t, 32>& key) : key_(key) {}

    // Encrypts in place and then appends the tag, so 100 bytes become 116. The callback may
    // reallocate the buffer because the cipher has finished with it by then.
    bool seal(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t>) override {
        return crypt(buffer.data(), buffer.size(), true,
                     [&](const std::uint8_t* tag) { buffer.insert(buffer.end(), tag, tag + kTag); });
    }
    std::optional<std::span<std::uint8_t>> open(std::span<std::uint8_t> buffer,
                                                std::span<const std::uint8_t>) override {
        // Without this check the subtraction below would wrap around for short input.
        if (buffer.size() < kTag) {
            return std::nullopt;
        }
        const std::size_t n = buffer.size() - kTag;
        // Decryption overwrites the buffer before the tag is checked, so after a failure its
        // contents must not be used.
        if (!crypt(
                buffer.data(), n, false, [](const std::uint8_t*) {}, buffer.data() + n)) {
            return std::nullopt;
        }
        // The result points into the caller's buffer, without the tag, and lives only as long as
        // that buffer.
        return buffer.first(n);
    }

private:
    static constexpr std::size_t kTag = 16;

    // Decrypting needs `expected_tag`; `on_tag` runs only after a successful encryption.
    template <typename OnTag>
    bool crypt(std::uint8_t* data, std::size_t n, bool encrypt, OnTag on_tag, std::uint8_t* expected_tag = nullptr) {
        // GCM must not repeat a nonce under one key, so the fixed nonce relies on a new salt, and
        // with it a new key, for each token.
        const std::array<std::uint8_t, 12> nonce{};  // each key seals once
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, data, &len, data, static_cast<int>(n)) == 1;
        // The expected tag has to be set before the final call, which is where it is compared.
        if (ok && !encrypt) {
            ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, expected_tag) == 1;
        }
        std::uint8_t tail[16];
        ok = ok && EVP_CipherFinal_ex(ctx, tail, &len) == 1;
        std::uint8_t tag[kTag];
        // The tag exists only once the final call has succeeded.
        if (ok && encrypt) {
            ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
            if (ok) {
                on_tag(tag);
            }
        }
        EVP_CIPHER_CTX_free(ctx);
        return ok;
    }

    std::array<std::uint8_t, 32> key_;
};

class HashedTokenKey final : public TokenSealingKey {
public:
    explicit HashedTokenKey(std::uint8_t secret) : secret_(secret) {}
    // The same secret and salt give the same key, which is how opening finds the key used for
    // sealing. The hash input is the secret byte followed by the salt, which must fit in the
    // remaining 16 bytes.
    std::unique_ptr<TokenAead> derive(const TokenSalt& salt) const override {
        std::array<std::uint8_t, 17> input{};
        input[0] = secret_;
        std::copy(salt.begin(), salt.end(), input.begin() + 1);
        std::array<std::uint8_t, 32> key;
        SHA256(input.data(), input.size(), key.data());
        return std::make_unique<GcmTokenAead>(key);
    }

private:
    std::uint8_t secret_;
};

class RememberingReplayLog final : public TokenReplayLog {
public:
    // True the first time a salt is seen and false on each repeat. The times are ignored, so
    // entries never expire.
    bool check_and_insert(const TokenSalt& salt, WallTime, Duration) override { return seen_.insert(salt).second; }

private:
    std::set<TokenSalt> seen_;
};

class SettableClock final : public TokenClock {
public:
    WallTime now() const override { return now_; }
    // Time stands still until the test assigns a new value.
    WallTime now_{};
};

}  // namespace korvane::quic::test
