/*
 * Joins the file-transfer engine to the sessions of one identity in both directions. Outgoing, it
 * builds a send function that looks up the network manager anew for each frame and passes the
 * frame on as a session payload. Incoming, it sorts messages by the file-transfer identifier,
 * queues the matching ones without waiting and forwards the rest. `link_transfer_sessions` creates
 * the queue between the receive handler and the engine and returns all the ends together.
 */
#include "corvat/file_transfer/session_link/session_link.hpp"

#include <limits>
#include <string>
#include <vector>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_sessions/session_send.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/pooled.hpp"
#include "relay/api/file_transfer_frame.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::file_transfer::session_link {

namespace {

constexpr std::string_view kTarget = "corvat_client_lib::file_transfer::session_link";

using platform::logging::field;

// The parameters are taken by value because the coroutine suspends during the send and must not
// depend on what the caller still holds.
runtime::Task<lanes::LaneSendResult> send_frame(std::weak_ptr<network::NetworkManager> manager,
                                                std::vector<std::uint8_t> identity, std::string peer,
                                                std::vector<std::uint8_t> frame) {
    // The manager is owned only while one frame is being sent. Between sends the weak pointer lets
    // it be destroyed, after which each send fails with `kNetworkGone`.
    std::shared_ptr<network::NetworkManager> live = manager.lock();
    if (!live) co_return std::unexpected(std::string(kNetworkGone));
    // Handed over with its owner: a chunk's seal runs on a blocking thread
    // and keeps the frame instead of a copy.
    std::shared_ptr<const std::vector<std::uint8_t>> owned =
        runtime::make_pooled_shared<std::vector<std::uint8_t>>(std::move(frame));
    // The span looks into this coroutine's own `identity`, which stays alive until the awaited
    // send has finished.
    auto sent = co_await network::peer_sessions::send_session_payload(
        std::move(live), std::span<const std::uint8_t>(identity), peer, std::move(owned));
    if (!sent) co_return std::unexpected(std::move(sent.error().text));
    co_return lanes::LaneSendResult{};
}

}  // namespace

lanes::LaneSend session_transfer_send(std::weak_ptr<network::NetworkManager> manager,
                                      std::shared_ptr<const relay::crypto::IdentityKey> identity) {
    // Takes only the public key bytes, so the returned function does not keep the key pair alive.
    // `identity` must not be null.
    return session_transfer_send(std::move(manager), identity->public_key().bytes());
}

lanes::LaneSend session_transfer_send(std::weak_ptr<network::NetworkManager> manager,
                                      const relay::crypto::PublicKeyBytes& key) {
    // Copied, because the returned function may outlive `key`.
    std::vector<std::uint8_t> identity_bytes(key.begin(), key.end());
    return [manager = std::move(manager), identity_bytes = std::move(identity_bytes)](
               std::string peer, std::vector<std::uint8_t> frame) -> runtime::Task<lanes::LaneSendResult> {
        // The lambda is no coroutine itself: it copies its captures into `send_frame`, so a send
        // under way does not depend on the function object that started it.
        return send_frame(manager, identity_bytes, std::move(peer), std::move(frame));
    };
}

TransferFrameReceiver::TransferFrameReceiver(runtime::mpsc::Sender<context::InboundTransferFrame> inbound,
                                             std::shared_ptr<events::IdentityReceiver> others)
    : inbound_(std::move(inbound)), others_(std::move(others)) {}

void TransferFrameReceiver::on_receive(events::ReceivedMessage message) {
    if (!relay::api::has_rlft_identifier(message.payload)) {
        // Without another handler the message ends here, and `dropped_` does not count it, as that
        // figure covers file-transfer frames alone.
        if (others_) others_->on_receive(std::move(message));
        return;
    }
    // The peer is the session's, made by the receive path from the session
    // it authenticated; the frame's own bytes are not looked at here.
    auto sent = inbound_.try_send(context::InboundTransferFrame{
        context::SessionPeer::authenticated(message.sender.str()), std::move(message.payload)});
    if (sent) return;
    // A refused frame comes back with the error.
    const std::string& sender = sent.error().value.peer.identity();
    // `sender` refers into the error held by `sent`, so `sent` has to stay untouched until the log
    // line below is written.
    std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // Stops at the maximum rather than wrapping to zero. Relaxed order suffices, as no other data
    // is published through this count.
    if (dropped != std::numeric_limits<std::uint64_t>::max()) dropped_.store(dropped + 1, std::memory_order_relaxed);
    KLOG_DEBUG(kTarget, "file transfer frame dropped before the engine",
               field("peer", std::string(network::texts::short_text_prefix(sender))),
               field("error", std::string(sent.error().message())));
}

SessionTransferLink link_transfer_sessions(std::weak_ptr<network::NetworkManager> manager,
                                           std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                           std::shared_ptr<events::IdentityReceiver> others) {
    // The two ends part here: the handler keeps the sending end, the engine gets the receiving
    // one. Until the engine reads, up to `kInboundTransferFrameSlots` frames wait, and further
    // ones are dropped by `on_receive`.
    auto [sender, inbound] = runtime::mpsc::channel<context::InboundTransferFrame>(kInboundTransferFrameSlots);
    return SessionTransferLink{session_transfer_send(std::move(manager), std::move(identity)),
                               std::make_shared<TransferFrameReceiver>(std::move(sender), std::move(others)),
                               std::move(inbound)};
}

}  // namespace korvane::corvat::file_transfer::session_link
