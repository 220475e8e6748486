/*
 * Turns a chat message into a sealed, routed block in three steps: the message is encoded and
 * wrapped in a payload, the payload is sealed under the target's session key, and the client's
 * circuits build the block around the result. The caches in `ChatBlockClient` are shared state
 * that sealing fills as it goes, so a later message to the same target can skip the derivation. A
 * refresh takes the already sealed bytes out of an old block and goes straight to the last step.
 * Failures travel up as text.
 */
#include "relay/api/chat_block.hpp"

#include <algorithm>

#include "platform/records/value_types.hpp"
#include "relay/crypto/public_key_cache.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/crypto/static_key_cache.hpp"

namespace korvane::relay::api {

namespace {

// The session key for a target: cached, else derived from its cached X25519
// key, else from its parsed identity (both keys are then cached). A client
// made for one message (as the delivery path makes them) starts empty, so
// the points and the key come from the process's caches of them.
std::expected<crypto::AesKey, std::string> session_key_for(ChatBlockClient& client, std::string_view target) {
    if (auto key = client.session_keys.find(target)) return *key;
    auto x25519 = client.x25519_keys.find(target);
    if (!x25519) {
        // A target that does not parse returns before either cache is written, so a bad name
        // leaves no entry behind.
        auto identity = crypto::parse_cached_identity_public_key(target);
        if (!identity) return std::unexpected(std::string("Failed to parse target public key for encryption"));
        x25519 = crypto::cached_x25519_public_key(*identity);
        client.x25519_keys.insert(target, *x25519);
    }
    // The result depends on the local secret as well as the peer's key, yet it is cached under the
    // target alone. A client's `session_keys` must therefore not be shared between different local
    // secrets.
    auto key = crypto::shared_static_key_cache().derive(client.local_x25519_secret, *x25519);
    client.session_keys.insert(target, key);
    return key;
}

}  // namespace

std::string uuid_text(const AckToken& token) {
    return platform::records::to_string(platform::records::Uuid{token});
}

std::expected<std::vector<std::uint8_t>, std::string> seal_message_payload(ChatBlockClient& client,
                                                                           std::string_view target,
                                                                           std::span<const std::uint8_t> plaintext) {
    auto key = session_key_for(client, target);
    if (!key) return std::unexpected(std::move(key.error()));
    auto sealed = crypto::encrypt_payload(*key, client.local_encryption_key, plaintext);
    if (!sealed) return std::unexpected("Encryption failed: " + sealed.error().message());
    return std::move(*sealed);
}

std::expected<RouteBlock, std::string> build_chat_block(ChatBlockClient& client, std::string_view target,
                                                        const ChatMessage& message,
                                                        const std::optional<AckToken>& ack_token,
                                                        const crypto::IdentityKey& identity,
                                                        std::optional<std::span<const std::uint8_t>> original_route) {
    const auto chat = encode_chat_message(message);
    const auto token = ack_token ? std::optional(uuid_text(*ack_token)) : std::nullopt;
    // `rack` and `ack` both follow `ack_token`: a chat block either requests an acknowledgement
    // and names its token, or does neither. `token` owns the text that the view points at, so it
    // has to outlive this call.
    const auto plaintext = encode_message_payload(chat, ack_token.has_value(),
                                                  token ? std::optional<std::string_view>(*token) : std::nullopt);
    auto sealed = seal_message_payload(client, target, plaintext);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return client.circuits.create_route_block(target, std::move(*sealed), kRefreshDifficulty, identity, original_route);
}

std::expected<wire::Block, std::string> refresh_block_timestamp(ChatBlockClient& client, wire::Block block,
                                                                std::string_view target,
                                                                std::span<const std::uint8_t> expected_route,
                                                                const crypto::IdentityKey& identity) {
    // The sealed bytes are reused as they are, so a refresh needs no session key. The old block
    // was taken by value and is given up even when the rebuild fails.
    auto data = std::move(block.data);
    auto rebuilt =
        client.circuits.create_route_block(target, std::move(data), kRefreshDifficulty, identity, expected_route);
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    // Passing `expected_route` in is not taken as proof that it was used: the route that came back
    // is compared byte for byte, and a different one becomes an error instead of a block.
    if (!std::ranges::equal(rebuilt->route, expected_route))
        return std::unexpected(std::string("routed block changed circuits while refreshing its timestamp"));
    return std::move(rebuilt->block);
}

}  // namespace korvane::relay::api
