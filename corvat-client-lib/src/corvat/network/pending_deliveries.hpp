// The messages the network manager sends with reliable delivery and has not
// settled yet (`PendingDelivery`, by message key), with when each may be
// tried again, and the table's operations: queueing a message, starting an
// attempt (the record is then in flight), binding the attempt to the
// circuit it went out on, recording its completion, copying the table for
// the retry pass and the scheduler, and when delivery work is next due.
//
// One mutex guards the table, held only for a synchronous scan or update
// and never while an event is posted or a task waits. An attempt is bound
// to (route, attempt number): only a completion that names the same binding
// changes the record, so a late completion of an earlier attempt cannot
// touch a newer one. A record lives at most 120 s from its creation; the
// retry pass gives it up then.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvat/network/local_identities.hpp"
#include "platform/hashing/siphash.hpp"
#include "relay/api/chat_block.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// How long a pending delivery may wait for its acknowledgement in all.
inline constexpr std::chrono::seconds kDeliveryAgeLimit{120};
// The longest wait between two attempts.
inline constexpr std::chrono::seconds kDeliveryRetryCeiling{30};

// How an attempt ended.
enum class DeliveryOutcome : std::uint8_t {
    Sent = 0,            // the managed send went out
    NotAttempted = 1,    // nothing could be sent (sender, relay, token, route, preparation)
    SendFailed = 2,      // the managed send failed
    ExpiredDurable = 3,  // the first attempt's acknowledgement did not come in time
    ExpiredReroute = 4,  // a later attempt's acknowledgement did not come: try again at once
};

// The circuit an attempt went out on (its id, empty until one was chosen)
// and the attempt's number.
struct DeliveryBinding {
    std::string route;
    std::uint32_t attempt = 0;

    friend bool operator==(const DeliveryBinding&, const DeliveryBinding&) = default;
};

struct PendingDelivery {
    platform::runtime::Instant created_at{};
    // The local wall-clock time it was queued. Every attempt's chat message
    // carries it, so that a copy sent again is the same message to the
    // recipient, whose dedup acknowledges a repeat of what it took and
    // refuses other content under a known id.
    std::chrono::system_clock::time_point written_at{};
    // None: it may be tried now.
    std::optional<platform::runtime::Instant> retry_at;
    // An attempt is under way (or awaits its acknowledgement).
    bool attempting = false;
    std::string sender;  // the sending local identity's key
    std::string target;
    std::string message_key;
    std::vector<std::uint8_t> body;
    bool ack_requested = false;
    std::optional<relay::api::AckToken> receipt_token;
    // Attempts started so far (saturating); the current one's number.
    std::uint32_t attempt = 0;
    // The circuit of the current attempt; empty until one was chosen.
    std::string route;
    // When the current attempt's acknowledgement was registered.
    std::optional<platform::runtime::Instant> ack_sent_at;
    // The last completion's outcome; none before the first.
    std::optional<DeliveryOutcome> last_outcome;
    // The last attempt found nothing to send over: a route that appears
    // makes the delivery due at once.
    bool waiting_for_route = false;

    DeliveryBinding binding() const { return {route, attempt}; }
    // Past its age limit at `now`: it is only waiting to be given up.
    bool terminal_at(platform::runtime::Instant now) const { return now - created_at >= kDeliveryAgeLimit; }
};

struct PendingDeliveries {
    std::mutex lock;
    std::unordered_map<std::string, PendingDelivery, platform::hashing::KeyedHash, std::equal_to<>> by_message;
};

// The wait after a retryable failure of attempt `attempt`:
// 2^min(max(attempt - 1, 0), 5) s, at most 30 s (1, 1, 2, 4, 8, 16, 30 s).
platform::runtime::Duration delivery_retry_backoff(std::uint32_t attempt);

// What a sender hands over to be delivered reliably.
struct DeliveryRequest {
    std::string sender;  // a registered local identity's key
    std::string target;
    std::string message_key;
    std::vector<std::uint8_t> body;
    bool ack_requested = false;
    std::optional<relay::api::AckToken> receipt_token;
};

// Enters the message, created and written now and due at once, and wakes
// `routes_changed`; false, changing nothing, while a delivery of that
// message key is pending.
bool queue_pending_delivery(NetworkManager& manager, DeliveryRequest request);

// The completion of an attempt. When the message's record is bound to
// `binding`: its attempt flag is cleared and the outcome stored; outcomes
// 1 to 3 make it due after `delivery_retry_backoff` of its attempt number,
// 4 due now, and a failure without a route (1 before any circuit was
// chosen) marks it waiting for a route. False when nothing changed.
bool record_pending_delivery(NetworkManager& manager, std::string_view message_key, const DeliveryBinding& binding,
                             DeliveryOutcome outcome);

// None when the message is not pending, an attempt is in flight or its
// retry instant is still ahead; otherwise the record goes in flight, its
// attempt number rises (saturating), its route and acknowledgement instant
// are cleared, and a copy comes back.
std::optional<PendingDelivery> begin_delivery_attempt(NetworkManager& manager, std::string_view message_key);

// Binds the attempt `binding.attempt` to the circuit it goes out on, and to
// the instant its acknowledgement was registered when given; false when
// the record is gone or runs another attempt.
bool bind_delivery_attempt(NetworkManager& manager, std::string_view message_key, const DeliveryBinding& binding,
                           std::optional<platform::runtime::Instant> ack_sent_at = std::nullopt);

// Every pending delivery, copied under the lock, ordered by creation
// instant, then by message key.
std::vector<std::pair<std::string, PendingDelivery>> pending_delivery_snapshot(NetworkManager& manager);

// The registered local identities that send pending deliveries, by key in
// byte order (the table's lock is given up before `identities` is read).
std::vector<RegisteredIdentity> pending_delivery_identities(NetworkManager& manager);

// The earliest instant delivery work is due: each record's age limit, or
// its retry instant when it is not in flight and earlier; then the next
// expiry of the acknowledgement and route evidence ledgers. None when there
// is nothing.
std::optional<platform::runtime::Instant> next_pending_delivery_deadline(NetworkManager& manager);

}  // namespace korvane::corvat::network
