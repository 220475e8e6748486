// Accepting one delivery from a relay's mailbox: a message the relay kept
// for a local identity while it was away, handed over later on the
// identity's relay connection. The delivery must come from the connection's
// own relay and name a registered identity; the stored message is decoded
// with its signature and proof of work checked (its signer is the sender),
// must be addressed to that identity, waits for the identity's download
// pacing within the receipt deadline and is then classified: chat through
// the shared chat intake, signalling packets to the receivers' handlers.
// When the message is done with, the answer is the signed, mined receipt
// the relay expects before it deletes its copy; otherwise the relay keeps
// it, and the answer is the reason as text.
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

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/local_identity_entry.hpp"
#include "platform/runtime/task.hpp"
#include "relay/wire/routed_block.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::delivery {

struct MailboxDeliveryInput {
    // The identity text of whoever signed the delivery's envelope (verified).
    std::string signer;
    // The routed block that carries the stored message.
    std::vector<std::uint8_t> block;
    std::optional<std::string> recipient;
    // When the relay stops waiting for the receipt, on the manager's clock
    // and on the wall clock.
    platform::runtime::Instant receipt_deadline{};
    std::chrono::system_clock::time_point wall_deadline{};
    std::shared_ptr<const network::connection::RelayConnection> relay_connection;
};

// What the acceptance keeps of the recipient's registration: its keys, the
// registration itself (to see that it did not change) and its download
// pacing.
struct DeliveryTarget {
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<relay::circuit::PeerSessionManager> registration;
    std::shared_ptr<client::DownloadPacing> download_pacing;
};

// The recipient's handles, none when it is not registered.
std::optional<DeliveryTarget> delivery_target(const network::NetworkManager& manager, std::string_view recipient);

// "delivery missing recipient" when there is none.
std::expected<std::string, std::string> require_delivery_recipient(const std::optional<std::string>& recipient);
// "delivery targets unknown identity" when there is none.
std::expected<DeliveryTarget, std::string> require_known_delivery_target(std::optional<DeliveryTarget> target);
// The verified block, or "invalid delivery block: " and the error.
std::expected<relay::wire::BlockView, std::string> format_delivery_decode_error(
    std::expected<relay::wire::BlockView, std::string> verified);

// The receipt's signed envelope, or why the relay keeps the message:
// "relay identity lock poisoned", "relay identity unavailable", "delivery
// signer is not connected relay", the two texts above, "invalid delivery
// block: {}", the mailbox reader's text, the stored envelope's decoding
// text, "invalid stored message envelope", "invalid stored message block:
// {}", "mailbox download pacing exceeded receipt deadline", "mailbox
// download pacing failed: {}", "mailbox receipt deadline expired before
// acceptance", "delivery target identity changed before acceptance",
// "stored message was not persisted by application; left for
// redelivery", or the proof of work's failure.
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, std::string>> accept_mailbox_delivery(
    std::shared_ptr<network::NetworkManager> manager, MailboxDeliveryInput delivery);

}  // namespace korvane::corvat::delivery
