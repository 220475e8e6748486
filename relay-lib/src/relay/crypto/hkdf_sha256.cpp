/*
 * Derives key bytes with OpenSSL's HKDF. The algorithm object is shared by all calls, while each
 * call makes and frees its own context, and every failure is reported as false.
 */
#include "relay/crypto/hkdf_sha256.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace korvane::relay::crypto {
namespace {

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

EVP_KDF* hkdf_algorithm() {
    // Fetched once and kept for the life of the process. A failed fetch is kept too, so every
    // later call then returns false.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    return kdf;
}

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    // The expand step numbers its 32-byte blocks with a single byte, which limits the output to
    // 8160 bytes.
    if (out.size() > std::size_t{255} * 32) {
        return false;
    }
    EVP_KDF* kdf = hkdf_algorithm();
    if (kdf == nullptr) {
        return false;
    }
    const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) {
        return false;
    }
    char digest[] = "SHA256";
    // OpenSSL wants non-const pointers but only reads through them.
    OSSL_PARAM params[5];
    // n keeps the entries contiguous when the salt is left out; the five slots hold at most four
    // parameters and the end marker.
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    }
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // Empties the thread's OpenSSL error queue, so that a later call doesn't find this failure
        // there.
        ERR_clear_error();
        return false;
    }
    return true;
}

}  // namespace korvane::relay::crypto
