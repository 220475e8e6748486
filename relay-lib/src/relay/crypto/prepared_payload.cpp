/*
 * Seals a run of payloads under one key with a counting nonce, and opens payloads from one
 * expected sender. Preparing a sender derives the key once and fixes the counter's high 32 bits;
 * each successful seal then uses the low 96 bits and steps the counter. Opening checks the framing
 * first, then whether the receiver has a cipher, and decrypts last. Failures come back as
 * `EncryptionError` values, including allocation failures caught while sealing or sizing the
 * plaintext.
 */
#include "relay/crypto/prepared_payload.hpp"

#include <algorithm>
#include <new>

#include "relay/crypto/sealed_payload.hpp"

namespace korvane::relay::crypto {

std::uint32_t PreparedSender::high_part(const NonceSequenceState& state) {
    // The first bytes are widened before shifting, since a byte of 128 or more shifted left by 24
    // would not fit a signed int. State bytes 0, 0, 1, 2 give 258.
    return (std::uint32_t{state[0]} << 24) | (std::uint32_t{state[1]} << 16) | (std::uint32_t{state[2]} << 8) |
           state[3];
}

std::expected<std::vector<std::uint8_t>, EncryptionError> PreparedSender::seal(
    std::span<const std::uint8_t> plaintext) {
    // With `high_` 0 and the low 96 bits all ones, that last nonce is still used; the step after
    // it makes the high part 1, and every later call stops here.
    if (high_part(state_) != high_) {
        return std::unexpected(EncryptionError::Kind::NonceExhausted);
    }
    // Subtracting the tag from the limit avoids the overflow that adding it to a huge plaintext
    // size could cause.
    if (plaintext.size() > kGcmMaxSealedSize - kGcmTagSize) {
        return std::unexpected(EncryptionError::Kind::PayloadTooLarge);
    }
    GcmNonce nonce;
    std::copy(state_.begin() + 4, state_.end(), nonce.begin());
    std::expected<std::vector<std::uint8_t>, CipherFailure> sealed;
    try {
        sealed = detail::seal_with_nonce(cipher_, sender_public_key_, nonce, plaintext);
    } catch (const std::bad_alloc&) {
        return std::unexpected(EncryptionError::Kind::AllocationFailed);
    }
    if (!sealed) {
        return std::unexpected(EncryptionError::Kind::EncryptionFailed);
    }
    // Advance only once the nonce has been spent on an output.
    for (std::size_t i = state_.size(); i-- > 0;) {
        // A byte that wraps to 0 carries into the one before it, so 00 FF becomes 01 00. If all
        // sixteen bytes wrap, the high part goes from 0xFFFFFFFF to 0, which `seal` also refuses.
        if (++state_[i] != 0) {
            break;
        }
    }
    return std::move(*sealed);
}

std::expected<PreparedSender, EncryptionError> prepare_sender_with(const ParsedPublicKey& recipient,
                                                                   X25519Secret ephemeral,
                                                                   const NonceSequenceState& initial) {
    const auto key = derive_aes_key_checked(ephemeral, ed25519_public_to_x25519(recipient));
    if (!key) {
        return std::unexpected(key.error());
    }
    // Must be computed before the wipe below, which destroys the secret it comes from.
    const X25519PublicKey sender_public_key = x25519_public_key(ephemeral);
    ephemeral.wipe();
    return PreparedSender(Aes256Gcm(*key), sender_public_key, initial);
}

std::expected<PreparedSender, EncryptionError> prepare_sender(const ParsedPublicKey& recipient) {
    return prepare_sender_with(recipient, generate_x25519_secret(), NonceSequenceState{});
}

PreparedReceiver prepare_receiver(const AesKey& key, const X25519PublicKey& expected_sender) {
    return PreparedReceiver(Aes256Gcm(key), expected_sender);
}

namespace detail {

std::expected<void, EncryptionError> check_sealed_from(const X25519PublicKey& expected_sender,
                                                       std::span<const std::uint8_t> sealed) {
    // Comes first because `first(32)` below needs at least 32 bytes. As the size limit comes last,
    // an oversized payload from another sender is reported as WrongSender.
    if (sealed.size() < kSealedOverhead) {
        return std::unexpected(EncryptionError::Kind::MalformedPayload);
    }
    if (!constant_time_equal(sealed.first(32), expected_sender)) {
        return std::unexpected(EncryptionError::Kind::WrongSender);
    }
    if (sealed.size() > kMaxPreparedPayload) {
        return std::unexpected(EncryptionError::Kind::PayloadTooLarge);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, EncryptionError> open_checked(const Aes256Gcm& cipher,
                                                                       std::span<const std::uint8_t> sealed) {
    GcmNonce nonce;
    std::copy_n(sealed.begin() + 32, nonce.size(), nonce.begin());
    const auto body = sealed.subspan(kSealedHeaderSize);
    std::vector<std::uint8_t> plaintext;
    try {
        // Relies on `check_sealed_from` having run: with a body shorter than the tag, this
        // unsigned subtraction would wrap to a huge size.
        plaintext.resize(body.size() - kGcmTagSize);
    } catch (const std::bad_alloc&) {
        return std::unexpected(EncryptionError::Kind::AllocationFailed);
    }
    if (!cipher.open(nonce, body, plaintext)) {
        return std::unexpected(EncryptionError::Kind::AuthenticationFailed);
    }
    return plaintext;
}

}  // namespace detail

std::expected<std::vector<std::uint8_t>, EncryptionError> open_prepared(const PreparedReceiver& receiver,
                                                                        std::span<const std::uint8_t> sealed) {
    if (auto checked = detail::check_sealed_from(receiver.expected_sender_, sealed); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (!receiver.cipher_) {
        return std::unexpected(receiver.cipher_.error());
    }
    return detail::open_checked(*receiver.cipher_, sealed);
}

}  // namespace korvane::relay::crypto
