#include "corvat/network/local_identities.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvat/network/connected_relays.hpp"
#include "corvat/network/network_events.hpp"
#include "corvat/network/network_manager.hpp"

namespace korvane::corvat::network {
namespace {

namespace rt = platform::runtime;

// Every relay connection forgets the identity's confirmed view, so nothing
// made for its registration can be used again. Each identity table once,
// whichever names its connection is kept under.
void forget_identity_on_relays(NetworkManager& manager, std::string_view key) {
    std::vector<std::shared_ptr<connection::AuthenticatedIdentities>> tables;
    std::unordered_set<const connection::AuthenticatedIdentities*> seen;
    manager.relay_connections->for_each(
        [&](const std::string&, const std::shared_ptr<connection::RelayConnection>& relay_connection) {
            if (relay_connection->identities && seen.insert(relay_connection->identities.get()).second)
                tables.push_back(relay_connection->identities);
        });
    for (const auto& table : tables)
        table->remove(key);
}

void end_registration(NetworkManager& manager, std::string_view key) {
    manager.identities.modify(key, [](LocalIdentityEntry& entry) { entry.active.send_replace(false); });
}

}  // namespace

std::string register_local_identity(NetworkManager& manager, std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                    std::shared_ptr<events::NetworkEventListener> listener) {
    std::string key = identity->text();
    // Released once the lock is given up: what the old entry holds belongs
    // to the application and the tasks of the old registration.
    std::optional<LocalIdentityEntry> old;
    std::lock_guard guard(manager.identity_lock);
    end_registration(manager, key);
    forget_identity_on_relays(manager, key);
    old = manager.identities.remove(key);
    manager.stream_states->remove_identity_stream_state(key);

    auto peer_sessions = relay::circuit::new_peer_session_manager(identity, manager.clock);
    if (!peer_sessions) {
        post_event_to_listener(
            manager, listener,
            events::Error{"Peer session initialization failed: " + to_string(peer_sessions.error())});
        return key;
    }
    if (auto created = manager.stream_states->create_identity_stream_state(key); !created) {
        post_event_to_listener(
            manager, listener,
            events::Error{"Stream state initialization failed: " + std::string(to_string(created.error()))});
        return key;
    }
    manager.pending_announcements.insert(key);
    LocalIdentityEntry entry{
        .identity = std::move(identity),
        .peer_sessions = std::move(*peer_sessions),
        .download_pacing = client::new_download_pacing(manager.clock),
        .upload_pacing = client::new_upload_pacing(manager.clock),
        .active = rt::watch::channel(true).first,
        .event_listener = std::move(listener),
        .access_control = manager.access_control,
        .receiver = nullptr,
    };
    manager.identities.insert(key, std::move(entry));
    if (distinct_connected_relays(manager).empty())
        manager.reconnect_requested.notify_one();
    else
        manager.routes_changed.notify_one();
    return key;
}

bool attach_identity_receiver(NetworkManager& manager, std::string_view key,
                              std::shared_ptr<events::IdentityReceiver> receiver,
                              std::shared_ptr<const relay::access_control::AccessControl> access_control) {
    // The swapped-out handler and lists go once the shard is unlocked.
    return manager.identities.modify(key, [&](LocalIdentityEntry& entry) {
        std::swap(entry.receiver, receiver);
        std::swap(entry.access_control, access_control);
    });
}

bool set_identity_access_control(NetworkManager& manager, std::string_view key,
                                 std::shared_ptr<const relay::access_control::AccessControl> access_control) {
    return manager.identities.modify(
        key, [&](LocalIdentityEntry& entry) { std::swap(entry.access_control, access_control); });
}

void unregister_local_identity(NetworkManager& manager, std::string_view key) {
    std::optional<LocalIdentityEntry> removed;
    std::lock_guard guard(manager.identity_lock);
    end_registration(manager, key);
    manager.pending_announcements.remove(key);
    removed = manager.identities.remove(key);
    forget_identity_on_relays(manager, key);
    manager.stream_states->remove_identity_stream_state(key);
    manager.relay_connected.notify_waiters();
}

std::shared_ptr<relay::circuit::PeerSessionManager> identity_peer_sessions(const NetworkManager& manager,
                                                                           std::string_view key) {
    std::shared_ptr<relay::circuit::PeerSessionManager> found;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) { found = entry.peer_sessions; });
    return found;
}

std::shared_ptr<const relay::crypto::IdentityKey> registered_identity(const NetworkManager& manager,
                                                                      std::string_view key) {
    std::shared_ptr<const relay::crypto::IdentityKey> found;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) { found = entry.identity; });
    return found;
}

std::optional<RegisteredIdentity> first_registered_identity(const NetworkManager& manager) {
    std::optional<RegisteredIdentity> first;
    manager.identities.for_each([&](const std::string& key, const LocalIdentityEntry& entry) {
        first = RegisteredIdentity{key, entry.identity};
        return false;
    });
    return first;
}

namespace {

std::shared_ptr<client::UploadPacing> identity_upload_pacing(const NetworkManager& manager, std::string_view key) {
    std::shared_ptr<client::UploadPacing> pacing;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) { pacing = entry.upload_pacing; });
    return pacing;
}

}  // namespace

std::optional<client::UploadPacingPolicy> identity_upload_pacing_state(const NetworkManager& manager,
                                                                       std::string_view key) {
    const auto pacing = identity_upload_pacing(manager, key);
    if (!pacing) return std::nullopt;
    return pacing->effective_policy();
}

std::optional<relay::transport::EmissionGate> identity_emission_gate(const NetworkManager& manager,
                                                                     std::string_view key) {
    const auto pacing = identity_upload_pacing(manager, key);
    if (!pacing) return std::nullopt;
    return pacing->emission_gate();
}

}  // namespace korvane::corvat::network
