// The local identities registered with the network manager: registering
// one builds its peer sessions, stream state, pacing and "active" watch and
// records the listener of its events; re-registering replaces all of it
// (the old watch turns false and every relay forgets the old registration);
// unregistering removes it. The application then attaches a receive
// handler and may change the access lists that apply to the identity.
// Lookups report an unregistered identity as false or nothing.
//
// An identity is named by its key: its public key's 43-character text.
// Registration and unregistration hold the manager's identity lock
// throughout; lookups and attaching take one shard lock of `identities`.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/client/upload_pacing/upload_pacing.hpp"
#include "corvat/events/network_event_listener.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// Registers `identity` (not null) with `listener` for its events and
// returns its key. Never fails to the caller: a failure is posted to
// `listener` as an error event ("Peer session initialization failed: {}",
// "Stream state initialization failed: {}") and leaves the identity
// unregistered.
std::string register_local_identity(NetworkManager& manager, std::shared_ptr<const relay::crypto::IdentityKey> identity,
                                    std::shared_ptr<events::NetworkEventListener> listener);

// Makes `receiver` the identity's receive handler and `access_control` its
// access lists; false, keeping neither, when the identity is not registered.
bool attach_identity_receiver(NetworkManager& manager, std::string_view key,
                              std::shared_ptr<events::IdentityReceiver> receiver,
                              std::shared_ptr<const relay::access_control::AccessControl> access_control);
bool set_identity_access_control(NetworkManager& manager, std::string_view key,
                                 std::shared_ptr<const relay::access_control::AccessControl> access_control);

// Ends the identity's registration: its watch turns false, its
// announcement is no longer due, every relay and the stream state store
// forget it, and the announcement tasks are woken to see it gone.
void unregister_local_identity(NetworkManager& manager, std::string_view key);

std::shared_ptr<relay::circuit::PeerSessionManager> identity_peer_sessions(const NetworkManager& manager,
                                                                           std::string_view key);
std::shared_ptr<const relay::crypto::IdentityKey> registered_identity(const NetworkManager& manager,
                                                                      std::string_view key);

struct RegisteredIdentity {
    std::string key;
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
};

// The first identity met in `identities`' own order.
std::optional<RegisteredIdentity> first_registered_identity(const NetworkManager& manager);

// The identity's effective upload pacing: its rate (absent while inactive)
// and work quantum.
std::optional<client::UploadPacingPolicy> identity_upload_pacing_state(const NetworkManager& manager,
                                                                       std::string_view key);

// The identity's upload emission gate, while it is registered.
std::optional<relay::transport::EmissionGate> identity_emission_gate(const NetworkManager& manager,
                                                                     std::string_view key);

}  // namespace korvane::corvat::network
