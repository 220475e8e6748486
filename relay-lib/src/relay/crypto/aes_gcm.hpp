// AES-256-GCM with a 96-bit nonce and a 128-bit tag appended to the
// ciphertext: the one cipher of relay payloads (which bind no associated
// data) and of stored secrets (which do). A keyed instance may be used from
// several threads: each call borrows a keyed working context from the
// instance (made on first need, then reused) and sets only its nonce.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "relay/crypto/openssl_handles.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::relay::crypto {

using GcmNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kGcmTagSize = 16;
// The largest ciphertext plus tag that GCM allows under one nonce (2^36 - 16).
inline constexpr std::uint64_t kGcmMaxSealedSize = (std::uint64_t{1} << 36) - 16;

// The cipher's own complaint, the text after "Encrypt: " or "Decrypt: ".
enum class CipherFailure : std::uint8_t {
    CiphertextTooShort,  // shorter than the tag
    TagMismatch,         // authentication failed
    InputTooLong,        // beyond the GCM length limit
    Internal,            // the crypto library failed
};
std::string_view to_string(CipherFailure failure);

class Aes256Gcm {
public:
    explicit Aes256Gcm(const SecretBytes<32>& key);

    // Writes ciphertext || tag (plaintext.size() + 16 bytes) to `out`.
    std::expected<void, CipherFailure> seal(const GcmNonce& nonce, std::span<const std::uint8_t> plaintext,
                                            std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> associated_data = {}) const;
    // Writes the plaintext (sealed.size() - 16 bytes) to `out`; on failure
    // `out` is zeroed so no unauthenticated byte escapes.
    std::expected<void, CipherFailure> open(const GcmNonce& nonce, std::span<const std::uint8_t> sealed,
                                            std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> associated_data = {}) const;

private:
    // A working context set to `nonce` and the direction; the caller gives
    // it back with `give_back`.
    detail::CipherCtxPtr borrow(const GcmNonce& nonce, int encrypt) const;
    void give_back(detail::CipherCtxPtr ctx) const;

    struct Idle {
        std::mutex mutex;
        std::vector<detail::CipherCtxPtr> contexts;
    };
    detail::CipherCtxPtr keyed_;  // key schedule only, copied into working contexts
    std::unique_ptr<Idle> idle_ = std::make_unique<Idle>();
};

}  // namespace korvane::relay::crypto
