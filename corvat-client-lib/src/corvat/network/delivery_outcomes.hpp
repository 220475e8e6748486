// How reliably sent messages are settled: a received acknowledgement
// completes the attempt it answers and removes the pending delivery bound
// to that attempt; an attempt's outcome finishes or re-queues its delivery;
// acknowledgement attempts that waited 30 s expire and re-queue theirs;
// queued messages whose route came back are made due; a delivery past its
// age limit is given up. The sending identity's listener hears each ending
// through `on_delivery_status` (0 complete, 1 acknowledged, 2 given up).
//
// The pending-delivery lock is held only for each synchronous scan or
// update, never while an event is posted; route questions asked under it
// never wait.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "relay/api/chat_block.hpp"

namespace korvane::corvat::network {

// An acknowledgement from `acknowledging` (the identity that signed it) for
// the attempt registered under `token`. Posts "Ignoring ACK from unexpected
// identity {}" when the attempt awaits another identity (it stays), "Ignoring
// late ACK from {}; no attempt is pending" when none is registered, "Ignoring
// late ACK for terminal msg {} from {}" when no pending delivery is bound to
// the attempt or it is past its age limit; otherwise the delivery is
// removed, the circuit learns of the acknowledgement, the sender's listener
// hears 1 and "ACK received for msg {} from {}" is posted.
void handle_received_ack(NetworkManager& manager, std::string_view acknowledging, const relay::api::AckToken& token);

// Removes and returns the message's pending delivery while its target and
// attempt number are the given ones.
std::optional<PendingDelivery> take_pending_delivery(NetworkManager& manager, std::string_view message_key,
                                                     std::string_view target, std::uint32_t attempt);

// A delivery that reached its age limit unacknowledged: taken out with the
// acknowledgement attempt it registered; its sender's listener hears 2.
void finish_delivery(NetworkManager& manager, std::string_view message_key, const PendingDelivery& delivery);

// The end of one attempt (`delivery` is the attempt's copy): 2, 3 and 4 are
// recorded and wake `routes_changed`, 1 is recorded; 0 completes a delivery
// that asked for no acknowledgement (its listener hears 0) and leaves one
// that did waiting for it. True for 0.
bool settle_delivery_outcome(NetworkManager& manager, std::string_view message_key, const PendingDelivery& delivery,
                             DeliveryOutcome outcome);

// Drops the expired route evidence and acknowledgement attempts; each
// expired attempt re-queues its delivery (3 for a first attempt, posting
// "[{}] ACK attempt expired after 30s for {}; durable retry remains active",
// else 4). How many were rerouted, posted as "[{}] Rerouting {} in-flight
// message(s) whose circuit is no longer usable" when not 0.
std::size_t expire_ack_attempts(NetworkManager& manager);

// Whether a usable route from the sending identity to the target exists
// now; answered without waiting.
using RouteQuestion = std::function<bool(std::string_view sender, std::string_view target)>;

// Makes due every delivery that waits for a route and whose route exists
// now, asking once per (sender, target) pair; how many, posted as "[{}]
// Retrying {} queued message(s) whose route became available" when not 0.
std::size_t retry_routable_messages(NetworkManager& manager);
std::size_t retry_routable_messages(NetworkManager& manager, const RouteQuestion& route_exists);

bool is_identity_registered(const NetworkManager& manager, std::string_view key);

// A connection authenticated as `relay_identity` is kept whose QUIC
// connection has ended.
bool relay_has_stale_connection(const NetworkManager& manager, std::string_view relay_identity);

// One acknowledgement of `sender` in flight, given back when it goes.
class AckSlot {
public:
    AckSlot() = default;
    AckSlot(std::shared_ptr<AckTracker::InFlight> in_flight, std::string sender)
        : in_flight_(std::move(in_flight)), sender_(std::move(sender)) {}
    AckSlot(AckSlot&& other) noexcept = default;
    AckSlot& operator=(AckSlot&& other) noexcept;
    AckSlot(const AckSlot&) = delete;
    AckSlot& operator=(const AckSlot&) = delete;
    ~AckSlot();

    const std::string& sender() const { return sender_; }

private:
    friend void release_ack_slot(AckSlot& slot);
    std::shared_ptr<AckTracker::InFlight> in_flight_;
    std::string sender_;
};

// One more acknowledgement of `sender` in flight; none when it has 32.
std::optional<AckSlot> take_ack_slot(NetworkManager& manager, std::string_view sender);

// The sender's count falls by one (the sender is forgotten at 0); a slot
// given back once is empty.
void release_ack_slot(AckSlot& slot);

}  // namespace korvane::corvat::network
