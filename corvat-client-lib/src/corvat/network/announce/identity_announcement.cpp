#include "corvat/network/announce/identity_announcement.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/relay_channel_authentication.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/short_text.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network::announce {

namespace {

namespace rt = platform::runtime;
using ConnectionPtr = std::shared_ptr<connection::RelayConnection>;

// Each connection once, by its relay address.
std::vector<ConnectionPtr> connections_by_address(const NetworkManager& manager) {
    std::vector<ConnectionPtr> connections;
    std::unordered_set<const connection::RelayConnection*> seen;
    manager.relay_connections->for_each([&](const std::string&, const ConnectionPtr& entry) {
        if (seen.insert(entry.get()).second) connections.push_back(entry);
    });
    std::ranges::sort(connections, {}, [](const ConnectionPtr& c) { return c->channel_view.connection.view(); });
    return connections;
}

// The identity's listener hears of every connected relay, with the
// bandwidth the relay assigned it there.
void report_connected_relays(NetworkManager& manager, const std::string& identity) {
    for (const ConnectedRelay& relay : distinct_connected_relays(manager)) {
        for (auto& listener : event_recipients(manager, identity))
            post_event_to_listener(manager, std::move(listener),
                                   events::RelayConnected{relay.relay, relay.connect_latency_ms});
        const auto entry = manager.relay_connections->get(relay.relay);
        if (!entry) continue;
        if (auto view = relay_identity_view(manager, **entry, identity)) {
            if (auto published = publish_bandwidth_assignment(manager, identity, *view); !published) {
                post_network_event(manager, fmt::format("Authenticated bandwidth state unavailable: {}",
                                                        texts::to_string(published.error())));
            }
        }
    }
}

}  // namespace

rt::Task<std::expected<std::size_t, AnnouncementError>> announce_identity_on_relays(
    std::shared_ptr<NetworkManager> manager, std::string identity) {
    using Kind = AnnouncementError::Kind;
    const auto channel_identity = registered_channel_identity(*manager, identity);
    if (!channel_identity) co_return std::unexpected(AnnouncementError{Kind::NotRegistered});
    std::size_t confirmed = 0;
    std::optional<AnnouncementError> last_error;
    for (const ConnectionPtr& relay_connection : connections_by_address(*manager)) {
        const std::string relay = relay_connection->channel_view.connection.str();
        auto outcome = co_await authenticate_relay_channel(manager, relay_connection, identity, *channel_identity);
        if (!outcome) {
            std::string error = outcome.error().message();
            post_network_event(*manager, fmt::format("Relay {} did not confirm identity route: {}", relay, error));
            last_error = AnnouncementError{Kind::RelayRefused, relay, std::move(error)};
        } else if (*outcome == RouteConfirmation::NotCurrent) {
            last_error = AnnouncementError{Kind::IdentityChanged};
        } else {
            ++confirmed;
        }
    }
    if (confirmed == 0 && last_error) co_return std::unexpected(std::move(*last_error));
    co_return confirmed;
}

rt::Task<void> identity_announcement_task(std::shared_ptr<NetworkManager> manager, std::string identity) {
    for (;;) {
        // Armed before the pass, so a relay connecting during it still wakes
        // the task.
        const auto next_relay = manager->relay_connected.subscribe();
        if (!manager->pending_announcements.contains(identity)) co_return;
        auto announced = co_await announce_identity_on_relays(manager, identity);
        if (!announced) {
            post_network_event(*manager, fmt::format("Identity route announcement failed for {}: {}",
                                                     texts::short_text_prefix(identity), announced.error().message()));
            co_await next_relay.wait();
            continue;
        }
        if (*announced == 0) {
            co_await next_relay.wait();
            continue;
        }
        report_connected_relays(*manager, identity);
        manager->pending_announcements.remove(identity);
        manager->routes_changed.notify_one();
        co_return;
    }
}

void start_identity_announcement(const std::shared_ptr<NetworkManager>& manager, std::string identity) {
    for (auto& listener : event_recipients(*manager, identity)) {
        if (!identity.empty()) post_event_to_listener(*manager, std::move(listener), events::AnnouncementStarted{});
    }
    manager->runtime.spawn(identity_announcement_task(manager, std::move(identity)));
}

}  // namespace korvane::corvat::network::announce
