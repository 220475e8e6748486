// The steps of a relay connection that belong to the channel
// authentication, as the relay pool and the identity announcement reach
// them: the channel handshake on a new connection, one identity's
// authentication and route confirmation on a connection, the confirmed
// view of an identity, the relay's route, and the liveness probe of a
// connection after a network change.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/connection/relay_identity_view.hpp"
#include "corvat/network/connection/relay_transport.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::network::connection {

// How one identity's authentication on a connection ended, when it did not
// fail: the relay confirmed its route, or the identity's registration
// changed meanwhile.
enum class ChannelAuthentication : std::uint8_t { Confirmed, NotCurrent };

class RelayChannelSteps {
public:
    virtual ~RelayChannelSteps() = default;

    // The channel handshake on `transport`'s fresh connection to `relay`
    // under the registered identity `channel_identity`: the connection's
    // channel view.
    virtual platform::runtime::Task<std::expected<RelayIdentityView, std::string>> run_channel_handshake(
        std::shared_ptr<NetworkManager> manager, std::shared_ptr<RelayTransport> transport, std::string relay,
        std::string channel_identity) = 0;

    // Authenticates the registered identity `identity` on `connection` and
    // confirms its route there.
    virtual platform::runtime::Task<std::expected<ChannelAuthentication, std::string>> authenticate_relay_channel(
        std::shared_ptr<NetworkManager> manager, std::shared_ptr<RelayConnection> connection, std::string identity) = 0;

    // The identity's view on `connection` for its current registration.
    virtual std::optional<RelayIdentityView> relay_identity_view(NetworkManager& manager,
                                                                 const RelayConnection& connection,
                                                                 std::string_view identity) = 0;

    // Adds the route to the relay `relay_identity`, reached at `relay`.
    virtual void add_relay_route(NetworkManager& manager, std::string_view relay_identity, std::string_view relay,
                                 const RelayConnection& connection) = 0;

    // One handshake under the connection's channel view, proving the relay
    // is still there as itself.
    virtual platform::runtime::Task<std::expected<void, std::string>> probe_relay_path_liveness(
        RelayIdentityView view) = 0;
};

}  // namespace korvane::corvat::network::connection
