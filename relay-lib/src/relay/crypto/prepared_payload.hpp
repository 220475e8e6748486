// Prepared sealing and opening contexts: one key derivation (X25519 and HKDF)
// and one key schedule serve many payloads to or from one peer. The circuit
// layer prepares a sender per sealed hop; peer sessions and session
// certificates keep prepared receivers.
//
// Nonces of a prepared sender: the 16-byte nonce sequence state is a 128-bit
// big-endian counter. Each sealed payload takes the counter's low 96 bits as
// its nonce and then raises the counter by one. Once the low 96 bits have run
// through to all ones (the next step would carry into the high 32 bits and
// repeat a nonce) the sender refuses with NonceExhausted. So one sender never
// uses a nonce twice; callers that choose their own secrets and states must
// not build two senders with the same secret and overlapping counter ranges.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/encryption_error.hpp"
#include "relay/crypto/identity_key.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::crypto {

using NonceSequenceState = std::array<std::uint8_t, 16>;

// The largest sealed payload the prepared contexts handle: header plus the
// GCM limit for ciphertext and tag (2^36 + 28 bytes).
inline constexpr std::uint64_t kMaxPreparedPayload = 32 + 12 + kGcmMaxSealedSize;

// A sealing context for one recipient. One user at a time.
class PreparedSender {
public:
    // Seals under the next nonce of the sequence (sealed payload layout).
    std::expected<std::vector<std::uint8_t>, EncryptionError> seal(std::span<const std::uint8_t> plaintext);

    const X25519PublicKey& sender_public_key() const { return sender_public_key_; }
    // The counter value the next payload will use.
    const NonceSequenceState& nonce_state() const { return state_; }

private:
    friend std::expected<PreparedSender, EncryptionError> prepare_sender_with(const ParsedPublicKey&, X25519Secret,
                                                                              const NonceSequenceState&);
    PreparedSender(Aes256Gcm cipher, const X25519PublicKey& sender_public_key, const NonceSequenceState& state)
        : cipher_(std::move(cipher)), sender_public_key_(sender_public_key), state_(state), high_(high_part(state)) {}
    static std::uint32_t high_part(const NonceSequenceState& state);

    Aes256Gcm cipher_;
    X25519PublicKey sender_public_key_;
    NonceSequenceState state_;
    std::uint32_t high_;  // the counter's high 32 bits at creation
};

// Derives the key from the ephemeral secret and the recipient (refusing a
// non-contributory exchange) and starts the nonce sequence at `initial`. The
// secret is wiped when the call returns.
std::expected<PreparedSender, EncryptionError> prepare_sender_with(const ParsedPublicKey& recipient,
                                                                   X25519Secret ephemeral,
                                                                   const NonceSequenceState& initial);

// prepare_sender_with under a fresh random secret and an all-zero state.
std::expected<PreparedSender, EncryptionError> prepare_sender(const ParsedPublicKey& recipient);

// An opening context for payloads from one sender. Read-only: several threads
// may open with it at once.
class PreparedReceiver {
public:
    // A receiver whose preparation failed: every open returns this error
    // once the payload's framing has been checked.
    PreparedReceiver(EncryptionError error, const X25519PublicKey& expected_sender)
        : cipher_(std::unexpected(std::move(error))), expected_sender_(expected_sender) {}

    const X25519PublicKey& expected_sender() const { return expected_sender_; }

private:
    friend PreparedReceiver prepare_receiver(const AesKey&, const X25519PublicKey&);
    friend std::expected<std::vector<std::uint8_t>, EncryptionError> open_prepared(const PreparedReceiver&,
                                                                                   std::span<const std::uint8_t>);
    PreparedReceiver(Aes256Gcm cipher, const X25519PublicKey& expected_sender)
        : cipher_(std::move(cipher)), expected_sender_(expected_sender) {}

    std::expected<Aes256Gcm, EncryptionError> cipher_;
    X25519PublicKey expected_sender_;
};

PreparedReceiver prepare_receiver(const AesKey& key, const X25519PublicKey& expected_sender);

// Checks length, sender key and size limit in that order, then opens.
std::expected<std::vector<std::uint8_t>, EncryptionError> open_prepared(const PreparedReceiver& receiver,
                                                                        std::span<const std::uint8_t> sealed);

namespace detail {
// The checks of open_prepared before it opens: MalformedPayload,
// WrongSender, PayloadTooLarge.
std::expected<void, EncryptionError> check_sealed_from(const X25519PublicKey& expected_sender,
                                                       std::span<const std::uint8_t> sealed);
// Opens a sealed payload that passed check_sealed_from.
std::expected<std::vector<std::uint8_t>, EncryptionError> open_checked(const Aes256Gcm& cipher,
                                                                       std::span<const std::uint8_t> sealed);
}  // namespace detail

}  // namespace korvane::relay::crypto
