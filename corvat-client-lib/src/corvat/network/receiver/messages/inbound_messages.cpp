/*
 * Walks one stream's routed messages in order and splits them two ways. Mailbox deliveries are
 * checked and handed to a lane without waiting, while other messages are awaited one at a time
 * under a deadline taken from their signed timestamp. The per-connection path object owns the lane
 * registry and shares it with each run, so lanes outlast the stream that opened them. Handler
 * results are discarded here, and refusals made in this code surface as network events.
 */
#include "corvat/network/receiver/messages/inbound_messages.hpp"

#include <fmt/format.h>

#include <utility>

#include "corvat/delivery/inbound/inbound_chat.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/receiver/control/relay_notices.hpp"
#include "corvat/network/receiver/packet/signal_packet.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/api/data_packet.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/wire/routed_block.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::receiver {

namespace rt = platform::runtime;
using texts::short_text_prefix;

namespace {

// Hands a mailbox delivery to its recipient's lane; false when it was
// dropped (the event is posted).
bool queue_mailbox_delivery(const std::shared_ptr<NetworkManager>& manager,
                            const std::shared_ptr<const connection::RelayConnection>& relay_connection,
                            const std::optional<std::string>& relay, RoutedMessage& message,
                            MailboxLaneRegistry& lanes) {
    NetworkManager& m = *manager;
    // Posts the reason and yields false, so each refusal below is a single return and leaves one
    // event.
    const auto drop = [&](std::string_view why) {
        post_network_event(m, fmt::format("MAILBOX DROP: {}", why));
        return false;
    };
    // Passing the access lists is not enough for a mailbox delivery: its signer must be the
    // connected relay itself. While the relay's identity is unknown, every delivery is refused
    // here.
    if (!relay || message.sender() != *relay) return drop("delivery signer is not connected relay");
    // Taken out before the message is moved into the item. On a later refusal this local is
    // destroyed on return, and the stream's send half goes with it.
    auto send_half = std::move(message.send_half);
    if (!send_half) return drop("delivery requires bidirectional stream");
    if (message.block().empty()) return drop("empty delivery wire message");
    const auto recipient = message.recipient();
    if (!recipient) return drop("delivery missing recipient");
    const auto view = relay_identity_delivery_view(m, *relay_connection, *recipient);
    if (!view) return drop("delivery targets unknown local identity");
    // An owned copy, because the recipient is read from the message, which is moved into the item
    // before the lane lookup uses the name.
    const std::string target(*recipient);
    const rt::Instant now = m.clock->now();
    // Both deadlines span the same window from now, one on the runtime clock and one on the wall
    // clock. The runtime one starts here, so time spent queued counts against the receipt.
    MailboxItem item{
        .message = std::move(message),
        .relay_connection = relay_connection,
        .send_half = std::move(send_half),
        .receipt_deadline = now + kMailboxReceiptWindow,
        .wall_deadline = std::chrono::system_clock::now() + kMailboxReceiptWindow,
    };
    // Held over both the lookup and the send, so no other delivery can replace the lane between
    // them. Nothing below suspends while the lock is held.
    std::lock_guard guard(lanes.lock);
    auto queue = acquire_mailbox_lane(lanes, manager, target, view->view.peer_sessions);
    if (!queue) return drop(queue.error());
    // The lane's queue has room for one item and this does not wait for space. With the worker
    // busy on A and B queued, C is dropped as saturated instead of holding up the stream.
    auto queued = queue->try_send(std::move(item));
    if (!queued) {
        return drop(queued.error().kind == rt::TrySendError<MailboxItem>::Kind::full ? "delivery queue saturated"
                                                                                     : "delivery worker stopped");
    }
    return true;
}

// For the event text alone: 7 becomes "Some(7)" and an absent command becomes "None".
std::string command_text(const std::optional<std::uint16_t>& command) {
    return command ? fmt::format("Some({})", *command) : std::string("None");
}

// One routed message that is not a mailbox delivery, from its block on.
rt::Task<void> deliver_routed(const std::shared_ptr<NetworkManager>& manager,
                              const connection::RelayConnection& relay_connection, const RoutedMessage& message) {
    NetworkManager& m = *manager;
    const std::string sender = message.sender();
    const auto block = relay::wire::parse_block_view(message.block());
    if (!block) {
        post_network_event(m, fmt::format("RX DROP: Block::from_bytes failed from {} (len={}): {}",
                                          short_text_prefix(sender), message.block().size(), block.error()));
        co_return;
    }
    // Refused only when both are missing: a message with a command passes whatever its envelope
    // value, and one without a command needs a nonzero envelope.
    if (!message.command() && message.live_envelope() == 0) {
        post_network_event(m, "SECURITY: unsigned-session live envelope is required");
        co_return;
    }
    // Turns the signed wall-clock timestamp into a deadline on the runtime clock, which is why
    // both clocks are read together. The same deadline then bounds the whole handling below.
    const auto deadline =
        relay::circuit::signed_timestamp_deadline(block->timestamp(), relay::circuit::wall_clock_now(), m.clock->now());
    if (!deadline) {
        post_network_event(m, fmt::format("RX DROP: {}", relay::circuit::to_string(deadline.error())));
        co_return;
    }
    // A missing recipient becomes an empty string and the message still goes on to its handler.
    const std::string recipient(message.recipient().value_or(std::string_view()));
    post_network_event(m, fmt::format("RX: from={} target={} cmd={} data_len={} route_entries={}",
                                      short_text_prefix(sender), short_text_prefix(recipient),
                                      command_text(message.command()), block->data().size(), block->route_count()));
    // Placed after the block and deadline checks, so a message refused above teaches no route.
    learn_gossip_route(m, relay_connection, sender);

    const auto data = block->data();
    rt::TimeoutResult<void> delivered;
    if (auto decoded = relay::api::decode_data_packet(data)) {
        // Captures nothing and takes its values as parameters, which the coroutine frame then
        // owns. The closure is gone before the handling has to finish, so a capture would dangle;
        // the held pointer keeps the manager alive across suspensions.
        auto handling = [](std::shared_ptr<NetworkManager> held, std::string from, std::string to,
                           relay::api::DecodedDataPacket packet) -> rt::Task<void> {
            static_cast<void>(co_await handle_signal_packet(*held, std::move(from), std::move(to), std::move(packet)));
        };
        delivered =
            co_await rt::deadline(*m.clock, *deadline, handling(manager, sender, recipient, std::move(*decoded)));
    } else {
        // Data that does not decode as a packet is taken as chat ciphertext, copied so that the
        // coroutine owns its bytes.
        delivered =
            co_await rt::deadline(*m.clock, *deadline,
                                  receive_chat_message(manager, sender, recipient,
                                                       std::vector<std::uint8_t>(data.begin(), data.end()), false));
    }
    // Empty here means that the time ran out, not that the handler refused the message.
    if (!delivered) post_network_event(m, "RX DROP: signed application deadline expired");
}

class ConnectionMessagePath final : public InboundMessagePath {
public:
    explicit ConnectionMessagePath(const InboundConnection& connection)
        : relay_connection_(connection.relay_connection),
          lanes_(std::make_shared<MailboxLaneRegistry>(connection.connection_stop)) {}

    rt::Task<void> deliver(std::shared_ptr<NetworkManager> manager, std::vector<RoutedMessage> messages) override {
        // The registry is passed as a shared pointer, so a run still in progress keeps it alive.
        co_await process_inbound_messages(std::move(manager), relay_connection_, std::move(messages), lanes_);
    }

private:
    std::shared_ptr<const connection::RelayConnection> relay_connection_;
    std::shared_ptr<MailboxLaneRegistry> lanes_;
};

}  // namespace

rt::Task<void> process_inbound_messages(std::shared_ptr<NetworkManager> manager,
                                        std::shared_ptr<const connection::RelayConnection> relay_connection,
                                        std::vector<RoutedMessage> messages,
                                        std::shared_ptr<MailboxLaneRegistry> lanes) {
    NetworkManager& m = *manager;
    std::optional<std::string> relay;
    // Read once for the whole stream, so every message in it is compared with the same relay
    // identity. An empty identity counts as unknown.
    if (const auto& cell = relay_connection->channel_view.relay_identity)
        relay = connection::read_relay_identity(*cell);
    if (relay && relay->empty()) relay.reset();
    for (RoutedMessage& message : messages) {
        // Checked between messages: once shutdown is set, the rest of the stream is dropped
        // without events.
        if (m.shutdown.borrow()) co_return;
        if (!relay::access_control::is_identity_allowed(*m.access_control, message.sender())) {
            post_network_event(m, "SECURITY: sender denied by access policy");
            continue;
        }
        if (message.command() == kMailboxDeliveryCommand) {
            // The result can be ignored because a refusal has already posted its event.
            static_cast<void>(queue_mailbox_delivery(manager, relay_connection, relay, message, *lanes));
            continue;
        }
        // Awaited before the next message is looked at, which keeps stream order. A slow handler
        // therefore delays the messages behind it, up to its own deadline.
        co_await deliver_routed(manager, *relay_connection, message);
    }
}

rt::Task<void> receive_chat_message(std::shared_ptr<NetworkManager> manager, std::string sender, std::string recipient,
                                    std::vector<std::uint8_t> ciphertext, bool acknowledged) {
    auto accepting = delivery::accept_chat_payload(std::move(manager), std::move(sender), std::move(recipient),
                                                   std::move(ciphertext), acknowledged);
    static_cast<void>(co_await std::move(accepting));
}

InboundMessagePathFactory inbound_message_path() {
    return [](const InboundConnection& connection) -> std::shared_ptr<InboundMessagePath> {
        return std::make_shared<ConnectionMessagePath>(connection);
    };
}

}  // namespace korvane::corvat::network::receiver
