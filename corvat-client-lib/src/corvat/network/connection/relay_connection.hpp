// One live relay connection of the relay client's pool (`RelayConnection`):
// the channel view its channel handshake produced, through which the
// connection's transport and relay identity are reached, the views of the
// local identities the relay has confirmed on it, and how long it took to
// connect. The pool keeps each connection under every name it is known by
// (`RelayConnectionTable`), so one connection may appear under two keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvat/network/connection/relay_identity_view.hpp"
#include "platform/collections/sharded_map.hpp"

namespace korvane::corvat::network::connection {

// Identity text -> the view the relay confirmed for it.
using AuthenticatedIdentities = platform::collections::ShardedMap<std::string, RelayIdentityView>;

struct RelayConnection {
    RelayIdentityView channel_view;
    std::shared_ptr<AuthenticatedIdentities> identities = std::make_shared<AuthenticatedIdentities>();
    // From the start of the attempt to the end of the channel handshake.
    std::uint64_t connect_latency_ms = 0;
};

// Relay name -> the connection known by it.
using RelayConnectionTable = platform::collections::ShardedMap<std::string, std::shared_ptr<RelayConnection>>;

}  // namespace korvane::corvat::network::connection
