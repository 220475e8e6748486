// The file-transfer engine on a local identity's peer sessions. Its frames
// to a peer leave as payloads of the identity's session with that peer
// (`session_transfer_send`, the direct send of the network layer); frames
// that arrive on the identity's authenticated sessions reach the engine's
// inbound queue through the identity's receive handler
// (`TransferFrameReceiver`), each with the peer of the session that
// delivered it. Everything else the identity receives goes on to the
// handler it had before.
//
//     auto link = link_transfer_sessions(manager, identity, previous_handler);
//     attach_identity_receiver(*manager, key, link.receiver, access_control);
//     auto engine = start_file_transfer_engine(std::move(link.send), label,
//                                              std::move(link.inbound), ...);
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

#include "corvat/events/network_event_listener.hpp"
#include "corvat/file_transfer/context/session_peer.hpp"
#include "corvat/file_transfer/lanes/transfer_lanes.hpp"
#include "platform/runtime/mpsc.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::file_transfer::session_link {

namespace runtime = platform::runtime;

// Frames waiting for the engine task: the four send rings of the most
// transfers a peer set can run into this engine at once.
inline constexpr std::size_t kInboundTransferFrameSlots = 256;

// What a send through a manager that has gone fails with.
inline constexpr std::string_view kNetworkGone = "network manager has stopped";

// The engine's send for `identity` (registered with `manager`): one frame,
// one session payload to the peer, over the session set up or reused.
lanes::LaneSend session_transfer_send(std::weak_ptr<network::NetworkManager> manager,
                                      std::shared_ptr<const relay::crypto::IdentityKey> identity);
// The same by the identity's public key, for holders of its registration
// that do not keep the key pair.
lanes::LaneSend session_transfer_send(std::weak_ptr<network::NetworkManager> manager,
                                      const relay::crypto::PublicKeyBytes& key);

// An identity's receive handler: a message that is a file-transfer frame
// goes to the engine's inbound queue with the sender of the session it
// came over as its peer; any other message goes to `others` (dropped when
// there is none). The handler never waits: when the queue is full the frame
// is dropped, counted and logged, and the windows send it again.
class TransferFrameReceiver final : public events::IdentityReceiver {
public:
    TransferFrameReceiver(runtime::mpsc::Sender<context::InboundTransferFrame> inbound,
                          std::shared_ptr<events::IdentityReceiver> others);

    void on_receive(events::ReceivedMessage message) override;

    // Frames dropped at a full queue or after the engine's end (saturating).
    std::uint64_t dropped_frames() const { return dropped_.load(std::memory_order_relaxed); }

private:
    runtime::mpsc::Sender<context::InboundTransferFrame> inbound_;
    std::shared_ptr<events::IdentityReceiver> others_;
    std::atomic<std::uint64_t> dropped_{0};
};

// The three parts an engine on an identity's sessions is started with.
struct SessionTransferLink {
    lanes::LaneSend send;
    // To attach as the identity's receive handler.
    std::shared_ptr<TransferFrameReceiver> receiver;
    // For `start_file_transfer_engine`.
    runtime::mpsc::Receiver<context::InboundTransferFrame> inbound;
};

SessionTransferLink link_transfer_sessions(std::weak_ptr<network::NetworkManager> manager,
                                           std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                           std::shared_ptr<events::IdentityReceiver> others = nullptr);

}  // namespace korvane::corvat::file_transfer::session_link
