#include "corvat/network/pending_deliveries.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "corvat/network/network_manager.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;

void keep_earlier(std::optional<rt::Instant>& earliest, std::optional<rt::Instant> candidate) {
    if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
}

}  // namespace

rt::Duration delivery_retry_backoff(std::uint32_t attempt) {
    const std::uint32_t doublings = std::min<std::uint32_t>(attempt > 0 ? attempt - 1 : 0, 5);
    const std::chrono::seconds wait{std::int64_t{1} << doublings};
    return std::min<rt::Duration>(wait, kDeliveryRetryCeiling);
}

bool queue_pending_delivery(NetworkManager& manager, DeliveryRequest request) {
    PendingDelivery record;
    record.created_at = manager.clock->now();
    record.written_at = std::chrono::system_clock::now();
    record.sender = std::move(request.sender);
    record.target = std::move(request.target);
    record.message_key = request.message_key;
    record.body = std::move(request.body);
    record.ack_requested = request.ack_requested;
    record.receipt_token = request.receipt_token;
    bool queued = false;
    {
        std::lock_guard guard(manager.pending_deliveries.lock);
        queued =
            manager.pending_deliveries.by_message.try_emplace(std::move(request.message_key), std::move(record)).second;
    }
    if (queued) manager.routes_changed.notify_one();
    return queued;
}

bool record_pending_delivery(NetworkManager& manager, std::string_view message_key, const DeliveryBinding& binding,
                             DeliveryOutcome outcome) {
    const rt::Instant now = manager.clock->now();
    std::lock_guard guard(manager.pending_deliveries.lock);
    auto& table = manager.pending_deliveries.by_message;
    const auto found = table.find(message_key);
    if (found == table.end() || found->second.binding() != binding) return false;
    PendingDelivery& record = found->second;
    record.attempting = false;
    record.last_outcome = outcome;
    switch (outcome) {
        case DeliveryOutcome::Sent: break;
        case DeliveryOutcome::NotAttempted:
        case DeliveryOutcome::SendFailed:
        case DeliveryOutcome::ExpiredDurable: record.retry_at = now + delivery_retry_backoff(record.attempt); break;
        case DeliveryOutcome::ExpiredReroute: record.retry_at = now; break;
    }
    record.waiting_for_route = outcome == DeliveryOutcome::NotAttempted && binding.route.empty();
    return true;
}

std::optional<PendingDelivery> begin_delivery_attempt(NetworkManager& manager, std::string_view message_key) {
    const rt::Instant now = manager.clock->now();
    std::lock_guard guard(manager.pending_deliveries.lock);
    auto& table = manager.pending_deliveries.by_message;
    const auto found = table.find(message_key);
    if (found == table.end()) return std::nullopt;
    PendingDelivery& record = found->second;
    if (record.attempting || (record.retry_at && *record.retry_at > now)) return std::nullopt;
    record.attempting = true;
    if (record.attempt < std::numeric_limits<std::uint32_t>::max()) ++record.attempt;
    record.route.clear();
    record.ack_sent_at.reset();
    record.waiting_for_route = false;
    return record;
}

bool bind_delivery_attempt(NetworkManager& manager, std::string_view message_key, const DeliveryBinding& binding,
                           std::optional<rt::Instant> ack_sent_at) {
    std::lock_guard guard(manager.pending_deliveries.lock);
    auto& table = manager.pending_deliveries.by_message;
    const auto found = table.find(message_key);
    if (found == table.end() || !found->second.attempting || found->second.attempt != binding.attempt) return false;
    found->second.route = binding.route;
    if (ack_sent_at) found->second.ack_sent_at = ack_sent_at;
    return true;
}

std::vector<std::pair<std::string, PendingDelivery>> pending_delivery_snapshot(NetworkManager& manager) {
    std::vector<std::pair<std::string, PendingDelivery>> entries;
    {
        std::lock_guard guard(manager.pending_deliveries.lock);
        entries.assign(manager.pending_deliveries.by_message.begin(), manager.pending_deliveries.by_message.end());
    }
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        if (a.second.created_at != b.second.created_at) return a.second.created_at < b.second.created_at;
        return a.first < b.first;
    });
    return entries;
}

std::vector<RegisteredIdentity> pending_delivery_identities(NetworkManager& manager) {
    std::set<std::string, std::less<>> senders;
    {
        std::lock_guard guard(manager.pending_deliveries.lock);
        for (const auto& [key, record] : manager.pending_deliveries.by_message)
            senders.insert(record.sender);
    }
    std::vector<RegisteredIdentity> identities;
    for (const std::string& sender : senders) {
        if (auto identity = registered_identity(manager, sender)) identities.push_back({sender, std::move(identity)});
    }
    return identities;
}

std::optional<rt::Instant> next_pending_delivery_deadline(NetworkManager& manager) {
    std::optional<rt::Instant> earliest;
    {
        std::lock_guard guard(manager.pending_deliveries.lock);
        for (const auto& [key, record] : manager.pending_deliveries.by_message) {
            rt::Instant due = record.created_at + kDeliveryAgeLimit;
            if (!record.attempting && record.retry_at && *record.retry_at < due) due = *record.retry_at;
            keep_earlier(earliest, due);
        }
    }
    keep_earlier(earliest, manager.ack_attempts->next_attempt_expiry());
    keep_earlier(earliest, manager.route_evidence->next_attempt_expiry());
    return earliest;
}

}  // namespace korvane::corvat::network
