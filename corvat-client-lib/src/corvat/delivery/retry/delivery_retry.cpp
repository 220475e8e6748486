#include "corvat/delivery/retry/delivery_retry.hpp"

#include <fmt/format.h>

#include <utility>

#include "corvat/delivery/peer_payload.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/api/chat_message.hpp"

// Where g++ 12 inlines a coroutine into the one that spawns it, it takes
// Asio's recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::delivery {
namespace {

namespace rt = platform::runtime;
using network::DeliveryOutcome;
using network::PendingDelivery;
using network::texts::short_text_prefix;

// Given up once this many whole seconds have passed since its creation.
constexpr std::int64_t kLastAttemptSecond = 119;

// `attempt` is the attempt's copy; it takes the circuit once one is chosen,
// so that its outcome names the attempt's binding.
rt::Task<DeliveryOutcome> run_attempt(const std::shared_ptr<network::NetworkManager>& manager, const std::string& key,
                                      PendingDelivery& attempt) {
    network::NetworkManager& net = *manager;
    if (attempt.ack_requested && !attempt.receipt_token) {
        network::post_network_event(net, "[SEND] acknowledged message lacks a receipt token");
        co_return DeliveryOutcome::NotAttempted;
    }
    auto identity = network::registered_identity(net, attempt.sender);
    if (!identity) co_return DeliveryOutcome::NotAttempted;
    if (!network::any_connected_relay(net)) co_return DeliveryOutcome::NotAttempted;

    auto block = derive_target_encryption_key(net, *identity, attempt.target, attempt.message_key, attempt.body,
                                              attempt.written_at, attempt.receipt_token);
    if (!block) {
        network::post_network_event(
            net, fmt::format("[SEND] [{}] route build deferred: {}", short_text_prefix(key), block.error()));
        co_return DeliveryOutcome::NotAttempted;
    }
    const network::DeliveryBinding binding{block->circuit_id, attempt.attempt};
    (void)network::bind_delivery_attempt(net, key, binding);
    attempt.route = block->circuit_id;

    auto prepared = co_await client::prepare_managed_payload(manager, block->circuit_id, identity, *block, false);
    if (!prepared) {
        network::post_network_event(net, fmt::format("managed delivery preparation failed: {}", prepared.error()));
        co_return DeliveryOutcome::NotAttempted;
    }

    const rt::Instant sent_at = net.clock->now();
    if (attempt.receipt_token) {
        const bool first = attempt.attempt < 2;
        auto tracked =
            net.ack_attempts->record_route_attempt(*attempt.receipt_token, network::AckAttempt{
                                                                               .circuit_id = block->circuit_id,
                                                                               .target_key = attempt.target,
                                                                               .sent_at = sent_at,
                                                                               .take_sample = first,
                                                                               .sender = attempt.sender,
                                                                               .message_key = key,
                                                                               .created_at = attempt.created_at,
                                                                               .attempt = attempt.attempt,
                                                                               .durable = first,
                                                                           });
        if (!tracked) {
            network::post_network_event(net, fmt::format("[{}] ACK tracking refused: {}", net.log_label,
                                                         relay::circuit::to_string(tracked.error())));
            co_return DeliveryOutcome::NotAttempted;
        }
        (void)network::bind_delivery_attempt(net, key, binding, sent_at);
    }

    const bool sent =
        co_await client::send_managed_payload(manager, block->circuit_id, *block, identity, std::move(*prepared));
    if (sent) co_return DeliveryOutcome::Sent;
    if (attempt.receipt_token) (void)net.ack_attempts->remove_route_attempt(*attempt.receipt_token, sent_at);
    co_return DeliveryOutcome::SendFailed;
}

}  // namespace

std::expected<client::ManagedBlock, std::string> derive_target_encryption_key(
    network::NetworkManager& manager, const relay::crypto::IdentityKey& sender, std::string_view target,
    std::string_view message_key, std::span<const std::uint8_t> body, std::chrono::system_clock::time_point written_at,
    const std::optional<relay::api::AckToken>& receipt_token) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(written_at.time_since_epoch()).count();
    relay::api::ChatMessage message{
        .id = std::string(message_key),
        .sender = sender.text(),
        .body = std::vector<std::uint8_t>(body.begin(), body.end()),
        .timestamp = relay::api::ChatDateTime::from_unix_millis(millis).value_or(relay::api::ChatDateTime{}),
        .is_outgoing = true,
    };
    const auto chat = relay::api::encode_chat_message(message);
    const auto token = receipt_token ? std::optional(relay::api::uuid_text(*receipt_token)) : std::nullopt;
    const auto plaintext = relay::api::encode_message_payload(
        chat, receipt_token.has_value(), token ? std::optional<std::string_view>(*token) : std::nullopt);
    auto sealed = seal_peer_payload(*manager.circuits, sender, target, plaintext);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto route = network::route_to_target(manager, sender.text(), target, sealed->size());
    if (!route) return std::unexpected(network::to_string(route.error()));
    return client::build_managed_block(*manager.circuits, target, std::move(*sealed), sender, *route);
}

rt::Task<void> retry_pending_deliveries(std::shared_ptr<network::NetworkManager> manager) {
    const rt::Instant now = manager->clock->now();
    for (const auto& [key, delivery] : network::pending_delivery_snapshot(*manager)) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - delivery.created_at);
        if (age.count() > kLastAttemptSecond) {
            network::finish_delivery(*manager, key, delivery);
            continue;
        }
        if (delivery.attempting) continue;
        if (delivery.retry_at && *delivery.retry_at > now) continue;
        auto attempt = network::begin_delivery_attempt(*manager, key);
        if (!attempt) continue;
        const DeliveryOutcome outcome = co_await run_attempt(manager, key, *attempt);
        (void)network::settle_delivery_outcome(*manager, key, *attempt, outcome);
    }
}

}  // namespace korvane::corvat::delivery
