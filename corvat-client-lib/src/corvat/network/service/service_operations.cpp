#include "corvat/network/service/service_operations.hpp"

#include <utility>

#include "corvat/network/announce/identity_announcement.hpp"
#include "corvat/network/connected_relays.hpp"
#include "corvat/network/network_manager.hpp"
#include "corvat/network/pool/relay_bookkeeping.hpp"
#include "corvat/network/scheduler/network_scheduler.hpp"
#include "relay/access_control/access_control.hpp"

namespace korvane::corvat::network {

using relay::session::PeerSessionError;

bool start_identity_receive_task(const std::shared_ptr<NetworkManager>& manager, std::string_view key) {
    bool first = false;
    manager->identities.modify(
        key, [&](LocalIdentityEntry& entry) { first = !std::exchange(entry.receive_task_started, true); });
    if (!first) return false;
    announce::start_identity_announcement(manager, std::string(key));
    return true;
}

bool start_network_background(const std::shared_ptr<NetworkManager>& manager) {
    if (manager->background_started.exchange(true)) return false;
    scheduler::start_circuit_scheduler(manager);
    return true;
}

void request_relay_refresh(const std::shared_ptr<NetworkManager>& manager) {
    pool::forget_closed_relay_connections(*manager);
    pool::handle_network_change(manager);
}

void reset_network_route_cache(NetworkManager& manager) {
    manager.circuit_request_cache.clear();
    manager.routes_changed.notify_one();
}

std::vector<std::string> connected_relay_names(const NetworkManager& manager) {
    std::vector<std::string> names;
    for (ConnectedRelay& relay : distinct_connected_relays(manager))
        names.push_back(std::move(relay.relay));
    return names;
}

std::size_t connected_relay_count(const NetworkManager& manager) {
    return distinct_connected_relays(manager).size();
}

bool set_identity_member_access(NetworkManager& manager, std::string_view key,
                                std::shared_ptr<const std::set<std::string>> members) {
    using relay::access_control::AccessControl;
    // Released once the shard is unlocked.
    std::shared_ptr<const AccessControl> replaced;
    return manager.identities.modify(key, [&](LocalIdentityEntry& entry) {
        AccessControl lists =
            entry.access_control ? *entry.access_control : relay::access_control::default_access_control();
        lists.pub_key_whitelist.clear();
        if (members) lists.pub_key_whitelist.insert(members->begin(), members->end());
        lists.pub_key_whitelist_enabled = true;
        replaced = std::exchange(entry.access_control, std::make_shared<const AccessControl>(std::move(lists)));
    });
}

std::expected<std::optional<ResolvedPeerSession>, PeerSessionError> resolve_live_peer_endpoint(
    const NetworkManager& manager, std::string_view key, std::string_view peer, const PreparedPeerSession& endpoint) {
    auto resolved = resolve_prepared_peer_session(manager, key, peer, endpoint);
    // The other refusals are the session registry's: no session of that id
    // is held, or it expired.
    if (!resolved && !resolved.error().is<PeerSessionError::StateUnavailable>())
        return std::optional<ResolvedPeerSession>{};
    return resolved;
}

}  // namespace korvane::corvat::network
