#include "corvat/delivery/peer_payload.hpp"

#include "relay/api/chat_block.hpp"
#include "relay/api/peer_key_cache.hpp"
#include "relay/crypto/key_exchange.hpp"
#include "relay/crypto/public_key_cache.hpp"

namespace korvane::corvat::delivery {

std::expected<std::vector<std::uint8_t>, std::string> seal_peer_payload(relay::circuit::CircuitManager& circuits,
                                                                        const relay::crypto::IdentityKey& identity,
                                                                        std::string_view peer,
                                                                        std::span<const std::uint8_t> plaintext) {
    relay::api::SessionKeyCache session_keys;
    relay::api::X25519KeyCache x25519_keys;
    const relay::crypto::X25519Secret secret = relay::crypto::ed25519_secret_to_x25519(identity);
    // The converted public key equals the secret's own (the secret is the
    // identity's Ed25519 scalar) without a scalar multiplication.
    const relay::crypto::X25519PublicKey public_key = relay::crypto::cached_x25519_public_key(identity.public_key());
    relay::api::ChatBlockClient client{session_keys, x25519_keys, secret, public_key, circuits};
    return relay::api::seal_message_payload(client, peer, plaintext);
}

}  // namespace korvane::corvat::delivery
