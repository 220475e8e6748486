// The delivery retry pass: every pending delivery that is due is sent again
// as a managed payload over a circuit to its target, registering the
// acknowledgement it expects; one pending for 120 s is given up. The
// scheduler runs one pass to its end per tick; a pass never sleeps, it only
// waits for the proof of work and the send of each attempt, one after
// another, in the order of the deliveries' creation.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/client/session/managed_send/managed_payload.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "platform/runtime/task.hpp"
#include "relay/api/chat_block.hpp"

namespace korvane::corvat::delivery {

// The routed delivery of a message for `target`: the chat message (its key
// as id, `sender` as sender, the body as bytes, `written_at` as its time)
// with the acknowledgement request and token, sealed for the target and
// built over the route from `sender` to it. Fails with the sealing's text
// ("Failed to parse target public key for encryption", ...), the route's
// or the block preparation's.
std::expected<client::ManagedBlock, std::string> derive_target_encryption_key(
    network::NetworkManager& manager, const relay::crypto::IdentityKey& sender, std::string_view target,
    std::string_view message_key, std::span<const std::uint8_t> body, std::chrono::system_clock::time_point written_at,
    const std::optional<relay::api::AckToken>& receipt_token);

// One pass over the pending deliveries. Posts "[SEND] acknowledged message
// lacks a receipt token", "[SEND] [{}] route build deferred: {}", "managed
// delivery preparation failed: {}" and "[{}] ACK tracking refused: {}";
// an attempt whose acknowledgement cannot be tracked is not sent (outcome
// 1), since its acknowledgement would find nothing to settle.
platform::runtime::Task<void> retry_pending_deliveries(std::shared_ptr<network::NetworkManager> manager);

}  // namespace korvane::corvat::delivery
