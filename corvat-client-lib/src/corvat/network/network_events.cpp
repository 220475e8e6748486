#include "corvat/network/network_events.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "corvat/network/network_manager.hpp"

namespace korvane::corvat::network {
namespace {

using Listener = std::shared_ptr<events::NetworkEventListener>;

std::vector<Listener> all_listeners(const NetworkManager& manager) {
    std::vector<Listener> listeners;
    manager.identities.for_each([&](const std::string&, const LocalIdentityEntry& entry) {
        if (entry.event_listener) listeners.push_back(entry.event_listener);
    });
    return listeners;
}

Listener identity_listener(const NetworkManager& manager, std::string_view key) {
    Listener listener;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) { listener = entry.event_listener; });
    return listener;
}

}  // namespace

void post_network_event(NetworkManager& manager, std::string text) {
    std::optional<std::string> smallest;
    Listener listener;
    manager.identities.for_each([&](const std::string& key, const LocalIdentityEntry& entry) {
        if (!smallest || key < *smallest) {
            smallest = key;
            listener = entry.event_listener;
        }
    });
    if (!listener) return;
    events::dispatch_event(manager.events,
                           [listener = std::move(listener), text = std::move(text)] { listener->on_log(text); });
}

void post_listener_event(NetworkManager& manager, events::NetworkEvent event) {
    std::vector<Listener> listeners = all_listeners(manager);
    if (listeners.empty()) return;
    events::dispatch_event(manager.events, [listeners = std::move(listeners), event = std::move(event)] {
        for (const auto& listener : listeners)
            listener->on_event(event);
    });
}

void post_event_to_listener(NetworkManager& manager, Listener listener, events::NetworkEvent event) {
    if (!listener) return;
    events::dispatch_event(manager.events,
                           [listener = std::move(listener), event = std::move(event)] { listener->on_event(event); });
}

std::vector<Listener> event_recipients(const NetworkManager& manager, std::string_view key) {
    if (key.empty()) return all_listeners(manager);
    std::vector<Listener> listeners;
    if (Listener listener = identity_listener(manager, key)) listeners.push_back(std::move(listener));
    return listeners;
}

std::expected<void, texts::NetworkError> publish_bandwidth_assignment(NetworkManager& manager, std::string_view key,
                                                                      const connection::RelayIdentityView& view) {
    std::optional<relay::api::BandwidthAssignmentRecord> assignment;
    if (view.channel && view.channel->bandwidth) {
        const auto& bandwidth = *view.channel->bandwidth;
        std::lock_guard guard(bandwidth.state_lock);
        assignment = bandwidth.installed;
    }
    if (!assignment) return {};
    post_event_to_listener(manager, identity_listener(manager, key),
                           events::BandwidthAssigned{view.connection.str(), std::move(*assignment)});
    return {};
}

}  // namespace korvane::corvat::network
