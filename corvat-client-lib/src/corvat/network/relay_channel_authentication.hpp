// Authenticating one registered local identity's channel on one relay
// connection and confirming its route there (`authenticate_relay_channel`):
// a view the connection already holds for the identity's current
// registration is confirmed again without a handshake; otherwise the
// identity makes its own handshake on the connection first. The relay pool
// runs it for every registered identity on each new connection, the
// announcement pass for one identity on every connected relay.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvat/client/relay_channel/relay_channel.hpp"
#include "corvat/client/relay_channel/relay_channel_error.hpp"
#include "corvat/network/connection/relay_connection.hpp"
#include "corvat/network/relay_routes.hpp"
#include "corvat/network/texts/network_error.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::corvat::network {

struct NetworkManager;

// The handshake's refusal, or route confirmation's.
struct ChannelAuthenticationError {
    std::variant<client::relay_channel::RelayChannelError, texts::NetworkError> cause;

    std::string message() const;
    friend bool operator==(const ChannelAuthenticationError&, const ChannelAuthenticationError&) = default;
};

// What the identity's current registration holds for its channel; none
// when it is not registered.
std::optional<client::relay_channel::ChannelIdentity> registered_channel_identity(const NetworkManager& manager,
                                                                                  std::string_view key);

// Confirmed, not current (the registration `identity` came from ended while
// the handshake ran, in which case even a failed handshake is not an
// error), or the handshake's or the confirmation's refusal.
platform::runtime::Task<std::expected<RouteConfirmation, ChannelAuthenticationError>> authenticate_relay_channel(
    std::shared_ptr<NetworkManager> manager, std::shared_ptr<connection::RelayConnection> relay_connection,
    std::string key, client::relay_channel::ChannelIdentity identity);

}  // namespace korvane::corvat::network
