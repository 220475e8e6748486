#include "relay/crypto/session_cipher_record.hpp"

#include <new>

#include "relay/crypto/openssl_handles.hpp"
#include "relay/crypto/prepared_payload.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::relay::crypto {

std::expected<std::vector<std::uint8_t>, EncryptionError> detail::seal_with_session_cipher(
    const SessionCipherRecord& session, std::span<const std::uint8_t> plaintext, const GcmNonce& nonce) {
    std::expected<std::vector<std::uint8_t>, CipherFailure> sealed;
    try {
        sealed = detail::seal_with_nonce(session.cipher, session.ephemeral, nonce, plaintext);
    } catch (const std::bad_alloc&) {
        return std::unexpected(EncryptionError::Kind::AllocationFailed);
    }
    if (!sealed) {
        return std::unexpected(sealed.error() == CipherFailure::InputTooLong ? EncryptionError::Kind::PayloadTooLarge
                                                                             : EncryptionError::Kind::EncryptionFailed);
    }
    return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, EncryptionError> seal_with_session_cipher(
    const SessionCipherRecord& session, std::span<const std::uint8_t> plaintext) {
    GcmNonce nonce;
    detail::fill_nonce_random(nonce);
    return detail::seal_with_session_cipher(session, plaintext, nonce);
}

std::expected<std::vector<std::uint8_t>, EncryptionError> open_with_session_cipher(
    const SessionCipherRecord& session, std::span<const std::uint8_t> sealed) {
    if (auto checked = detail::check_sealed_from(session.ephemeral, sealed); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return detail::open_checked(session.cipher, sealed);
}

}  // namespace korvane::relay::crypto
