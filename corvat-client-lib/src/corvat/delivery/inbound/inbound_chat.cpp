#include "corvat/delivery/inbound/inbound_chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "corvat/client/relay_client_error.hpp"
#include "corvat/delivery/ack/ack_task.hpp"
#include "corvat/network/delivery_outcomes.hpp"
#include "corvat/network/inbound_delivery.hpp"
#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/records/value_types.hpp"
#include "relay/api/chat_message.hpp"
#include "relay/circuit/message_dedup_ledger.hpp"
#include "relay/crypto/sealed_payload.hpp"

namespace korvane::corvat::delivery {

namespace rt = platform::runtime;
using network::post_network_event;
using network::texts::short_text_prefix;
using relay::circuit::DedupOutcomeKind;

std::optional<relay::api::AckToken> read_ack_token(std::optional<std::string_view> ack) {
    if (!ack) return std::nullopt;
    relay::api::AckToken token{};
    if (ack->size() == token.size()) {
        std::copy(ack->begin(), ack->end(), token.begin());
        return token;
    }
    const auto parsed = platform::records::parse_uuid(*ack);
    if (!parsed) return std::nullopt;
    return parsed->bytes;
}

rt::Task<bool> accept_chat_payload(std::shared_ptr<network::NetworkManager> shared, std::string sender,
                                   std::string recipient, std::vector<std::uint8_t> ciphertext, bool always_dedup) {
    network::NetworkManager& manager = *shared;
    const auto from = short_text_prefix(sender);
    if (manager.engine_profile == client::EngineProfile::LiveOnly) {
        post_network_event(manager, fmt::format("CHAT DROP: live-only engine does not accept chat from={}", from));
        co_return false;
    }
    const auto identity = recipient.empty() ? nullptr : network::registered_identity(manager, recipient);
    if (!identity) {
        post_network_event(manager, fmt::format("CHAT DROP: no decrypt key for target={} from={}",
                                                short_text_prefix(recipient), from));
        co_return false;
    }
    // Chat payloads are sealed under the sender's long-term key.
    auto plaintext = relay::crypto::open_long_term_sealed_as_identity(*identity, ciphertext);
    if (!plaintext) {
        post_network_event(
            manager, fmt::format("CHAT DROP: E2E decrypt failed for target={} from={} len={}: {}",
                                 short_text_prefix(recipient), from, ciphertext.size(), plaintext.error().message()));
        co_return true;
    }
    const auto payload = relay::api::parse_message_payload(*plaintext);
    if (!payload) {
        post_network_event(manager, fmt::format("CHAT DROP: MessagePayload parse failed from={}: {}", from,
                                                payload.error().message()));
        co_return true;
    }
    const auto token = read_ack_token(payload->ack);
    if (!payload->msg) {
        if (!token) {
            post_network_event(manager, "ACK DROP: receipt token is missing or invalid");
        } else {
            network::handle_received_ack(manager, sender, *token);
        }
        co_return true;
    }
    std::optional<relay::api::AckToken> echo;
    if (payload->rack) {
        if (!token) {
            post_network_event(manager, "CHAT DROP: acknowledgement token is missing or invalid");
            co_return false;
        }
        echo = token;
    } else if (payload->ack) {
        post_network_event(manager, "CHAT DROP: unrequested acknowledgement token");
        co_return false;
    }
    const std::span<const std::uint8_t> body = *payload->msg;
    auto chat = relay::api::decode_chat_message(body);
    if (!chat) {
        post_network_event(manager, fmt::format("CHAT DROP: malformed chat message from={}: {}", from, chat.error()));
        co_return true;
    }
    const auto id = short_text_prefix(chat->id);

    std::optional<relay::circuit::DedupReservation> reservation;
    if (always_dedup || payload->rack) {
        auto outcome = manager.inbound_dedup->check_and_reserve_message(
            sender, chat->id, kChatDedupKind,
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        switch (outcome.kind) {
            case DedupOutcomeKind::Fresh: reservation = std::move(outcome.reservation); break;
            case DedupOutcomeKind::AlreadySeen:
                post_network_event(manager, fmt::format("RX DEDUP: already seen msg {} from {}", id, from));
                if (echo) (void)send_delivery_ack(shared, recipient, sender, chat->id, *echo);
                co_return true;
            case DedupOutcomeKind::StillDelivering:
                post_network_event(
                    manager,
                    fmt::format("RX DEDUP: msg {} from {} is still being delivered; not acknowledged", id, from));
                co_return false;
            case DedupOutcomeKind::ContentConflict:
                post_network_event(
                    manager, fmt::format("CHAT DROP: message ID {} reused with different content by {}", id, from));
                co_return false;
            case DedupOutcomeKind::Saturated:
                post_network_event(
                    manager,
                    fmt::format("RX HOLD: dedup ledger saturated; msg {} from {} left for redelivery", id, from));
                co_return false;
        }
    }

    events::InboundMessage message{sender, recipient, std::vector<std::uint8_t>(body.begin(), body.end())};
    // The reservation goes with the hand-over, which records the message as
    // delivered once the application took it even if this call is ended
    // while it waits (its deadline passed, its delivery was dropped); when
    // the application did not take it a later copy is new again.
    auto handing = reservation
                       ? network::deliver_inbound_to_application(manager, std::move(message), std::move(*reservation))
                       : network::deliver_inbound_to_application(manager, std::move(message));
    const bool persisted = co_await std::move(handing);
    if (!persisted) {
        post_network_event(
            manager, fmt::format("RX HOLD: application did not persist msg {} from {}; awaiting redelivery", id, from));
        co_return false;
    }
    if (echo) {
        post_network_event(manager, fmt::format("RX: ACK requested for msg {} from {}", id, from));
        (void)send_delivery_ack(shared, recipient, sender, chat->id, *echo);
    }
    co_return true;
}

}  // namespace korvane::corvat::delivery
