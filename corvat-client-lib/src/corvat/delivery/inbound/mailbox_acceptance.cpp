#include "corvat/delivery/inbound/mailbox_acceptance.hpp"

#include <fmt/format.h>

#include <utility>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/download_pacing/download_pacing_error.hpp"
#include "corvat/client/relay_channel/relay_handshake.hpp"
#include "corvat/delivery/inbound/inbound_chat.hpp"
#include "corvat/network/inbound_delivery.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/packet/signal_packet.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/api/block_envelope.hpp"
#include "relay/api/data_packet.hpp"
#include "relay/crypto/sealed_payload.hpp"
#include "relay/pow/producer.hpp"
#include "relay/transport/mailbox_delivery.hpp"
#include "relay/wire/block_mining.hpp"
#include "relay/wire/owned_envelope.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::delivery {

namespace rt = platform::runtime;
namespace wire = relay::wire;
namespace packet = relay::api::packet;
using network::texts::short_text_prefix;

namespace {

using Answer = std::expected<std::vector<std::uint8_t>, std::string>;

std::unexpected<std::string> keep(std::string text) {
    return std::unexpected(std::move(text));
}

// Opens a stored data packet or stream frame for the recipient. None when
// it does not open: the packet can never be read, and is dropped with an
// event rather than left at the relay to come back for ever.
std::optional<std::vector<std::uint8_t>> open_stored(network::NetworkManager& manager,
                                                     const relay::crypto::IdentityKey& identity,
                                                     std::span<const std::uint8_t> sealed, std::string_view target,
                                                     std::string_view sender) {
    auto opened = relay::crypto::open_as_identity(identity, sealed);
    if (opened) return std::move(*opened);
    network::post_network_event(manager,
                                fmt::format("MAILBOX DROP: stored packet could not be opened for target={} from={}",
                                            short_text_prefix(target), short_text_prefix(sender)));
    return std::nullopt;
}

// Whether the stored signalling packet is done with.
rt::Task<bool> take_signal_packet(std::shared_ptr<network::NetworkManager> manager, const DeliveryTarget& entry,
                                  std::string sender, std::string target, relay::api::DecodedDataPacket decoded) {
    network::NetworkManager& m = *manager;
    if (auto* data = std::get_if<packet::PacketType0>(&decoded)) {
        auto opened = open_stored(m, *entry.identity, data->data, target, sender);
        if (!opened) co_return true;
        co_return network::deliver_to_listeners(m, target, std::move(*opened), std::move(sender));
    }
    if (std::holds_alternative<packet::Media>(decoded)) co_return false;  // media is live-only
    if (auto* frame = std::get_if<packet::PacketType3>(&decoded)) {
        auto opened = open_stored(m, *entry.identity, frame->data, target, sender);
        if (!opened) co_return true;
        relay::api::DecodedDataPacket plain{packet::PacketType3{std::move(*opened)}};
        co_return co_await network::receiver::deliver_live_packet(m, std::move(sender), std::move(target),
                                                                  std::move(plain));
    }
    co_return co_await network::receiver::deliver_live_packet(m, std::move(sender), std::move(target),
                                                              std::move(decoded));
}

// The signed, mined receipt for `message_id`, issued by the recipient.
rt::Task<Answer> build_receipt(network::NetworkManager& manager, const relay::crypto::IdentityKey& identity,
                               const std::array<std::uint8_t, 32>& message_id) {
    const auto difficulty = client::relay_channel::handshake_difficulty(*manager.circuits);
    if (!difficulty) co_return keep(difficulty.error().message());
    auto block = wire::Block::create(0, std::vector<std::uint8_t>(32, 0), *difficulty, {},
                                     relay::transport::build_mailbox_receipt(message_id), identity.text());
    auto mining = wire::mine_proof_of_work(std::move(block));
    auto mined = co_await std::move(mining);
    if (!mined) co_return keep(relay::pow::message(mined.error()));
    const auto envelope = relay::api::build_block_envelope(identity, *mined, {});
    if (!envelope) co_return keep(relay::api::message(envelope.error()));
    const auto bytes = envelope->bytes();
    co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<std::string, std::string> require_delivery_recipient(const std::optional<std::string>& recipient) {
    if (!recipient) return keep("delivery missing recipient");
    return *recipient;
}

std::optional<DeliveryTarget> delivery_target(const network::NetworkManager& manager, std::string_view recipient) {
    std::optional<DeliveryTarget> found;
    manager.identities.visit(recipient, [&](const network::LocalIdentityEntry& entry) {
        found = DeliveryTarget{entry.identity, entry.peer_sessions, entry.download_pacing};
    });
    return found;
}

std::expected<DeliveryTarget, std::string> require_known_delivery_target(std::optional<DeliveryTarget> target) {
    if (!target) return keep("delivery targets unknown identity");
    return std::move(*target);
}

std::expected<wire::BlockView, std::string> format_delivery_decode_error(
    std::expected<wire::BlockView, std::string> verified) {
    if (!verified) return keep("invalid delivery block: " + verified.error());
    return std::move(*verified);
}

rt::Task<Answer> accept_mailbox_delivery(std::shared_ptr<network::NetworkManager> shared,
                                         MailboxDeliveryInput delivery) {
    network::NetworkManager& manager = *shared;
    std::optional<std::string> relay;
    if (delivery.relay_connection) {
        if (const auto& cell = delivery.relay_connection->channel_view.relay_identity)
            relay = relay::circuit::read_relay_identity(*cell);
    }
    if (!relay || relay->empty()) co_return keep("relay identity unavailable");
    if (delivery.signer != *relay) co_return keep("delivery signer is not connected relay");
    auto recipient = require_delivery_recipient(delivery.recipient);
    if (!recipient) co_return keep(std::move(recipient.error()));
    auto entry = require_known_delivery_target(delivery_target(manager, *recipient));
    if (!entry) co_return keep(std::move(entry.error()));

    const auto block = format_delivery_decode_error(wire::parse_block_view(delivery.block));
    if (!block) co_return keep(block.error());
    const auto stored = relay::transport::read_mailbox_delivery(block->data());
    if (!stored) co_return keep(relay::transport::to_string(stored.error()));
    const std::array<std::uint8_t, 32> message_id = stored->message_id;
    // Signature and proof of work checked: the signer is who sent it.
    auto envelope = wire::decode_owned_envelope(stored->payload, false);
    if (!envelope) co_return keep(wire::message(envelope.error()));
    if (envelope->cmd || !envelope->target || *envelope->target != *recipient)
        co_return keep("invalid stored message envelope");
    if (auto inner = wire::parse_block_view(envelope->data); !inner)
        co_return keep("invalid stored message block: " + inner.error());
    const std::vector<std::uint8_t>& data = envelope->block.data;
    const std::string sender = envelope->pub_key;

    auto pacing = client::await_download_admission(entry->download_pacing, data.size(), delivery.receipt_deadline);
    const auto paced = co_await std::move(pacing);
    if (!paced) co_return keep(fmt::format("mailbox download pacing failed: {}", client::to_string(paced.error())));
    if (*paced == client::DownloadWait::Expired) co_return keep("mailbox download pacing exceeded receipt deadline");
    if (std::chrono::system_clock::now() >= delivery.wall_deadline || manager.clock->now() >= delivery.receipt_deadline)
        co_return keep("mailbox receipt deadline expired before acceptance");
    const auto current = delivery_target(manager, *recipient);
    if (!current || current->registration != entry->registration)
        co_return keep("delivery target identity changed before acceptance");

    bool consumed = false;
    if (auto decoded = relay::api::decode_data_packet(data)) {
        auto taking = take_signal_packet(shared, *entry, sender, *recipient, std::move(*decoded));
        consumed = co_await std::move(taking);
    } else {
        auto taking = accept_chat_payload(shared, sender, *recipient, data, true);
        consumed = co_await std::move(taking);
    }
    if (!consumed) co_return keep("stored message was not persisted by application; left for redelivery");
    auto receipt = build_receipt(manager, *entry->identity, message_id);
    co_return co_await std::move(receipt);
}

}  // namespace korvane::corvat::delivery
