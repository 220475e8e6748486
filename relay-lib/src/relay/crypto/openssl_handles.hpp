// Owning handles for the OpenSSL objects the crypto module uses, the secure
// random source, and the one way this module reports a failure that a correct
// program never meets (a primitive refusing valid input).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <openssl/evp.h>

namespace korvane::relay::crypto {
class IdentityKey;
}

namespace korvane::relay::crypto::detail {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The key objects an identity keeps for the crypto module's own use.
struct IdentityKeyInternals {
    // The X25519 key of the identity's secret (see `ed25519_secret_to_x25519`),
    // loaded once per identity and shared by its copies; owned by the
    // identity, safe to use from any thread.
    static EVP_PKEY* x25519_key(const IdentityKey& identity);
};

// Ends the process with the given text on standard error. Reserved for
// failures that mean the crypto library itself is broken; carrying on would
// risk unsigned, unencrypted or predictable output.
[[noreturn]] void fatal_crypto_failure(std::string_view what);

// Fills the buffer from OpenSSL's per-thread CSPRNG; a failure of the
// generator is fatal.
void fill_random(std::span<std::uint8_t> out);

// Fills the buffer with nonce bytes: the same generator's output, drawn a
// few hundred bytes at a time into a buffer of the calling thread and
// handed out once each, because one draw costs far more than the twelve
// bytes of a cipher nonce. Never for keys or other secrets: those come from
// `fill_random` directly. A forked child never hands out what its parent's
// buffer held.
void fill_nonce_random(std::span<std::uint8_t> out);

}  // namespace korvane::relay::crypto::detail
