// How the network layer's events reach the application: each is one job of
// the manager's event dispatcher, handed over without waiting (a full or
// closed queue drops it and counts it), that calls the listeners of
// registered identities. Log lines go to the identity with the smallest
// key; listener events to every registered identity; a relay's bandwidth
// assignment to the identity it was assigned to. With no identity
// registered nothing is queued and no counter moves.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/events/network_event.hpp"
#include "corvat/events/network_event_listener.hpp"
#include "corvat/network/connection/relay_identity_view.hpp"
#include "corvat/network/texts/network_error.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// `on_log(text)` of the identity whose key is the smallest in byte order.
void post_network_event(NetworkManager& manager, std::string text);

// `on_event(event)` of every registered identity, in one job.
void post_listener_event(NetworkManager& manager, events::NetworkEvent event);

// `on_event(event)` of `listener` alone, registered or not.
void post_event_to_listener(NetworkManager& manager, std::shared_ptr<events::NetworkEventListener> listener,
                            events::NetworkEvent event);

// The listener of the identity `key`; of every registered identity when
// `key` is empty; none when it is not registered.
std::vector<std::shared_ptr<events::NetworkEventListener>> event_recipients(const NetworkManager& manager,
                                                                            std::string_view key);

// Tells the identity's listener the bandwidth the view's relay assigned it
// (`BandwidthAssigned`, with the view's connection as the relay). Nothing
// is posted while no assignment is installed or the identity is not
// registered. (The lock it reads cannot be poisoned; the error keeps the
// text of one that was.)
std::expected<void, texts::NetworkError> publish_bandwidth_assignment(NetworkManager& manager, std::string_view key,
                                                                      const connection::RelayIdentityView& view);

}  // namespace korvane::corvat::network
