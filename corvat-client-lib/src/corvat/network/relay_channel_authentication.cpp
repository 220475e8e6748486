#include "corvat/network/relay_channel_authentication.hpp"

#include <utility>

#include "corvat/network/local_identities.hpp"
#include "corvat/network/network_manager.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::network {

namespace rt = platform::runtime;
using client::relay_channel::ChannelIdentity;

std::string ChannelAuthenticationError::message() const {
    if (const auto* network = std::get_if<texts::NetworkError>(&cause)) return std::string(texts::to_string(*network));
    return std::get<client::relay_channel::RelayChannelError>(cause).message();
}

std::optional<ChannelIdentity> registered_channel_identity(const NetworkManager& manager, std::string_view key) {
    std::optional<ChannelIdentity> found;
    manager.identities.visit(key, [&](const LocalIdentityEntry& entry) {
        found = ChannelIdentity{entry.identity, entry.peer_sessions, entry.download_pacing, entry.upload_pacing};
    });
    return found;
}

rt::Task<std::expected<RouteConfirmation, ChannelAuthenticationError>> authenticate_relay_channel(
    std::shared_ptr<NetworkManager> manager, std::shared_ptr<connection::RelayConnection> relay_connection,
    std::string key, ChannelIdentity identity) {
    auto view = relay_identity_view(*manager, *relay_connection, key);
    if (!view) {
        auto authenticating =
            client::relay_channel::authenticate_identity_view(relay_connection->channel_view, identity);
        auto made = co_await std::move(authenticating);
        if (!made) {
            if (identity_peer_sessions(*manager, key) != identity.peer_sessions)
                co_return RouteConfirmation::NotCurrent;
            co_return std::unexpected(ChannelAuthenticationError{std::move(made.error())});
        }
        view = std::move(*made);
    }
    const auto confirmed = confirm_relay_route(*manager, *relay_connection, key, *view, identity.peer_sessions);
    if (!confirmed) co_return std::unexpected(ChannelAuthenticationError{confirmed.error()});
    co_return *confirmed;
}

}  // namespace korvane::corvat::network
