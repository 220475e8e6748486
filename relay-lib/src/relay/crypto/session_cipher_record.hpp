// The payload cipher of one established session: AES-256-GCM keyed with the
// session's encryption key, with the initiator's ephemeral X25519 public key
// kept beside it. Both ends of a session build it the same way.
#pragma once

#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/key_exchange.hpp"

namespace korvane::relay::crypto {

struct SessionCipherRecord {
    Aes256Gcm cipher;
    X25519PublicKey ephemeral;
};

inline SessionCipherRecord new_session_cipher_record(const AesKey& encryption_key, const X25519PublicKey& ephemeral) {
    return SessionCipherRecord{Aes256Gcm(encryption_key), ephemeral};
}

}  // namespace korvane::relay::crypto
