// Chat messages become routed blocks: encrypted end to end for their target
// under a cached or derived session key, then wrapped in a fresh block on
// the route to the target. A refresh rebuilds a block with a new timestamp
// and proof, and insists that it stays on the same route.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/api/chat_message.hpp"
#include "relay/api/peer_key_cache.hpp"
#include "relay/api/route_block_source.hpp"

namespace korvane::relay::api {

// The difficulty of chat blocks and refreshed blocks: express, one bit.
inline constexpr pow::Difficulty kRefreshDifficulty{.express = true,
                                                    .t_cost = 1,
                                                    .m_cost = 8,
                                                    .p_cost = 1,
                                                    .n_bits = 1,
                                                    .hash_len_chars = 32,
                                                    .compression_level = 0,
                                                    .compression_type = 0};

using AckToken = std::array<std::uint8_t, 16>;  // a UUID

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string uuid_text(const AckToken& token);

// The client state chat blocks use.
struct ChatBlockClient {
    SessionKeyCache& session_keys;
    X25519KeyCache& x25519_keys;
    const crypto::X25519Secret& local_x25519_secret;
    const crypto::X25519PublicKey& local_encryption_key;  // written in front of every ciphertext
    RouteBlockSource& circuits;
};

// A MessagePayload plaintext sealed for `target` under its session key
// (cached, else derived and cached): "Failed to parse target public key for
// encryption" or "Encryption failed: " and the cause.
std::expected<std::vector<std::uint8_t>, std::string> seal_message_payload(ChatBlockClient& client,
                                                                           std::string_view target,
                                                                           std::span<const std::uint8_t> plaintext);

std::expected<RouteBlock, std::string> build_chat_block(ChatBlockClient& client, std::string_view target,
                                                        const ChatMessage& message,
                                                        const std::optional<AckToken>& ack_token,
                                                        const crypto::IdentityKey& identity,
                                                        std::optional<std::span<const std::uint8_t>> original_route);

// Takes the block over and rebuilds it on `expected_route`.
std::expected<wire::Block, std::string> refresh_block_timestamp(ChatBlockClient& client, wire::Block block,
                                                                std::string_view target,
                                                                std::span<const std::uint8_t> expected_route,
                                                                const crypto::IdentityKey& identity);

}  // namespace korvane::relay::api
