#include "corvat/network/delivery_outcomes.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "corvat/network/network_events.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "relay/circuit/eligibility.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;
using texts::short_text_prefix;

// At most this many acknowledgements of one sender are in flight.
constexpr std::uint32_t kAckSlotsPerSender = 32;

// The sender's listener hears how its delivery ended.
void report_delivery_status(NetworkManager& manager, const std::string& sender, const std::string& message_key,
                            events::DeliveryStatus status) {
    std::shared_ptr<events::NetworkEventListener> listener;
    manager.identities.visit(sender, [&](const LocalIdentityEntry& entry) { listener = entry.event_listener; });
    if (!listener) return;
    events::dispatch_event(manager.events, [listener = std::move(listener), message_key, status] {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(message_key.data());
        listener->on_delivery_status(std::span<const std::uint8_t>(bytes, message_key.size()), status);
    });
}

}  // namespace

void handle_received_ack(NetworkManager& manager, std::string_view acknowledging, const relay::api::AckToken& token) {
    const rt::Instant now = manager.clock->now();
    auto completed = manager.ack_attempts->complete_route_attempt_from(token, acknowledging, now);
    if (!completed) {
        if (completed.error() == relay::circuit::AttemptLedgerError::OtherTarget) {
            post_network_event(
                manager, fmt::format("Ignoring ACK from unexpected identity {}", short_text_prefix(acknowledging)));
        } else {
            post_network_event(manager, fmt::format("Ignoring late ACK from {}; no attempt is pending",
                                                    short_text_prefix(acknowledging)));
        }
        return;
    }
    const AckAttempt& attempt = *completed;
    std::optional<PendingDelivery> settled;
    bool terminal = false;
    {
        std::lock_guard guard(manager.pending_deliveries.lock);
        auto& table = manager.pending_deliveries.by_message;
        const auto found = table.find(attempt.message_key);
        if (found != table.end()) {
            const PendingDelivery& record = found->second;
            const bool bound = record.target == attempt.target_key && record.sender == attempt.sender &&
                               record.binding() == DeliveryBinding{attempt.circuit_id, attempt.attempt};
            if (bound) {
                terminal = record.terminal_at(now);
                settled = std::move(found->second);
                table.erase(found);
            }
        }
    }
    if (!settled || terminal) {
        post_network_event(manager,
                           fmt::format("Ignoring late ACK for terminal msg {} from {}",
                                       short_text_prefix(attempt.message_key), short_text_prefix(acknowledging)));
        return;
    }
    report_delivery_status(manager, settled->sender, attempt.message_key, events::DeliveryStatus::Acknowledged);
    post_network_event(manager, fmt::format("ACK received for msg {} from {}", short_text_prefix(attempt.message_key),
                                            short_text_prefix(acknowledging)));
}

std::optional<PendingDelivery> take_pending_delivery(NetworkManager& manager, std::string_view message_key,
                                                     std::string_view target, std::uint32_t attempt) {
    std::lock_guard guard(manager.pending_deliveries.lock);
    auto& table = manager.pending_deliveries.by_message;
    const auto found = table.find(message_key);
    if (found == table.end() || found->second.target != target || found->second.attempt != attempt) return std::nullopt;
    PendingDelivery taken = std::move(found->second);
    table.erase(found);
    return taken;
}

void finish_delivery(NetworkManager& manager, std::string_view message_key, const PendingDelivery& delivery) {
    auto taken = take_pending_delivery(manager, message_key, delivery.target, delivery.attempt);
    if (!taken) return;
    if (taken->receipt_token && taken->ack_sent_at)
        (void)manager.ack_attempts->remove_route_attempt(*taken->receipt_token, *taken->ack_sent_at);
    report_delivery_status(manager, taken->sender, std::string(message_key), events::DeliveryStatus::GivenUp);
}

bool settle_delivery_outcome(NetworkManager& manager, std::string_view message_key, const PendingDelivery& delivery,
                             DeliveryOutcome outcome) {
    switch (outcome) {
        case DeliveryOutcome::SendFailed:
        case DeliveryOutcome::ExpiredDurable:
        case DeliveryOutcome::ExpiredReroute:
            record_pending_delivery(manager, message_key, delivery.binding(), outcome);
            manager.routes_changed.notify_one();
            return false;
        case DeliveryOutcome::NotAttempted:
            record_pending_delivery(manager, message_key, delivery.binding(), outcome);
            return false;
        case DeliveryOutcome::Sent: break;
    }
    if (!delivery.ack_requested) {
        if (auto taken = take_pending_delivery(manager, message_key, delivery.target, delivery.attempt))
            report_delivery_status(manager, taken->sender, std::string(message_key), events::DeliveryStatus::Complete);
    }
    return true;
}

std::size_t expire_ack_attempts(NetworkManager& manager) {
    const rt::Instant now = manager.clock->now();
    (void)manager.route_evidence->take_expired_attempts(now);
    const auto expired = manager.ack_attempts->take_expired_attempts(now);
    const auto window = std::chrono::duration_cast<std::chrono::seconds>(manager.ack_attempts->window());
    std::size_t rerouted = 0;
    for (const auto& [token, attempt] : expired) {
        const DeliveryBinding binding{attempt.circuit_id, attempt.attempt};
        if (attempt.durable) {
            record_pending_delivery(manager, attempt.message_key, binding, DeliveryOutcome::ExpiredDurable);
            post_network_event(manager,
                               fmt::format("[{}] ACK attempt expired after {}s for {}; durable retry remains active",
                                           manager.log_label, window.count(), short_text_prefix(attempt.message_key)));
        } else {
            record_pending_delivery(manager, attempt.message_key, binding, DeliveryOutcome::ExpiredReroute);
            ++rerouted;
        }
    }
    if (rerouted != 0) {
        post_network_event(manager,
                           fmt::format("[{}] Rerouting {} in-flight message(s) whose circuit is no longer usable",
                                       manager.log_label, rerouted));
    }
    return rerouted;
}

std::size_t retry_routable_messages(NetworkManager& manager) {
    const auto& circuits = *manager.circuits;
    return retry_routable_messages(manager, [&circuits](std::string_view sender, std::string_view target) {
        return relay::circuit::any_usable_circuit(circuits, sender, target);
    });
}

std::size_t retry_routable_messages(NetworkManager& manager, const RouteQuestion& route_exists) {
    const rt::Instant now = manager.clock->now();
    std::size_t made_due = 0;
    {
        std::map<std::pair<std::string_view, std::string_view>, bool> answers;
        std::lock_guard guard(manager.pending_deliveries.lock);
        for (auto& [key, record] : manager.pending_deliveries.by_message) {
            if (record.terminal_at(now) || !record.waiting_for_route || !record.retry_at || *record.retry_at <= now)
                continue;
            const auto pair = std::pair<std::string_view, std::string_view>(record.sender, record.target);
            auto answer = answers.find(pair);
            if (answer == answers.end())
                answer = answers.emplace(pair, route_exists(record.sender, record.target)).first;
            if (!answer->second) continue;
            record.retry_at = now;
            ++made_due;
        }
    }
    if (made_due != 0) {
        post_network_event(manager, fmt::format("[{}] Retrying {} queued message(s) whose route became available",
                                                manager.log_label, made_due));
    }
    return made_due;
}

bool is_identity_registered(const NetworkManager& manager, std::string_view key) {
    return manager.identities.contains(key);
}

bool relay_has_stale_connection(const NetworkManager& manager, std::string_view relay_identity) {
    bool stale = false;
    manager.relay_connections->for_each([&](const std::string&, const std::shared_ptr<connection::RelayConnection>& c) {
        if (stale || !c) return;
        const auto& view = c->channel_view;
        if (!view.relay_identity || connection::read_relay_identity(*view.relay_identity) != relay_identity) return;
        stale = !view.transport || !view.transport->is_alive();
    });
    return stale;
}

AckSlot& AckSlot::operator=(AckSlot&& other) noexcept {
    if (this != &other) {
        release_ack_slot(*this);
        in_flight_ = std::move(other.in_flight_);
        sender_ = std::move(other.sender_);
    }
    return *this;
}

AckSlot::~AckSlot() {
    release_ack_slot(*this);
}

std::optional<AckSlot> take_ack_slot(NetworkManager& manager, std::string_view sender) {
    const auto& in_flight = manager.ack_tracker.in_flight;
    std::lock_guard guard(in_flight->lock);
    auto [entry, inserted] = in_flight->by_sender.try_emplace(std::string(sender), 0);
    if (entry->second >= kAckSlotsPerSender) return std::nullopt;
    ++entry->second;
    return AckSlot(in_flight, std::string(sender));
}

void release_ack_slot(AckSlot& slot) {
    const auto in_flight = std::move(slot.in_flight_);
    slot.in_flight_.reset();
    if (!in_flight) return;
    std::lock_guard guard(in_flight->lock);
    const auto entry = in_flight->by_sender.find(slot.sender_);
    if (entry == in_flight->by_sender.end()) return;
    if (entry->second > 0) --entry->second;
    if (entry->second == 0) in_flight->by_sender.erase(entry);
}

}  // namespace korvane::corvat::network
