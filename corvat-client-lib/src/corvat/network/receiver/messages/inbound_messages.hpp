// The inbound message path: what a relay connection delivers that is not a
// live session packet, one routed message after another in the order the
// stream carried them. The sender (the verified signer) must pass the
// access lists; mailbox deliveries (command 34) go to their recipient's
// mailbox lane; anything else needs a readable block within its signed
// deadline, teaches the route graph that its sender is reachable through
// this relay, and is delivered as a signalling packet or as an end-to-end
// encrypted chat message or acknowledgement. Every outcome but a plain
// success is one network event with a fixed text; nothing answers the
// sender.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/receiver/messages/mailbox_lanes.hpp"
#include "corvat/network/receiver/messages/relay_frames.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::receiver {

// What the inbound message path of one connection is given.
struct InboundConnection {
    std::shared_ptr<const connection::RelayConnection> relay_connection;
    // Follows the receiver: changes (its sender goes) when the receiver ends.
    platform::runtime::watch::Receiver<bool> connection_stop;
};

// The inbound message path of one connection: runs over the routed
// messages of one stream, in a delivery task of the receiver. Made when the
// receiver starts and dropped when it ends, so it may keep per-connection
// state (mailbox lanes) between streams.
class InboundMessagePath {
public:
    virtual ~InboundMessagePath() = default;
    virtual platform::runtime::Task<void> deliver(std::shared_ptr<NetworkManager> manager,
                                                  std::vector<RoutedMessage> messages) = 0;
};
using InboundMessagePathFactory = std::function<std::shared_ptr<InboundMessagePath>(const InboundConnection&)>;

// Mailbox deliveries carry this command.
inline constexpr std::uint16_t kMailboxDeliveryCommand = 34;

// The path over one stream's messages, on the connection of
// `relay_connection`, whose mailbox lanes are `lanes`.
platform::runtime::Task<void> process_inbound_messages(
    std::shared_ptr<NetworkManager> manager, std::shared_ptr<const connection::RelayConnection> relay_connection,
    std::vector<RoutedMessage> messages, std::shared_ptr<MailboxLaneRegistry> lanes);

// The chat and acknowledgement delivery of one routed message's data from
// `sender` to the local identity `recipient`; with `acknowledged` every
// chat message is checked against the dedup ledger, not only those whose
// sender asked for an acknowledgement.
platform::runtime::Task<void> receive_chat_message(std::shared_ptr<NetworkManager> manager, std::string sender,
                                                   std::string recipient, std::vector<std::uint8_t> ciphertext,
                                                   bool acknowledged);

// The receiver's message path of a connection: the path above, with the
// connection's mailbox lanes kept between streams.
InboundMessagePathFactory inbound_message_path();

}  // namespace korvane::corvat::network::receiver
