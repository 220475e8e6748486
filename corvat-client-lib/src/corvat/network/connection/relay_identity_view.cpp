#include "corvat/network/connection/relay_identity_view.hpp"

#include <mutex>

#include "relay/circuit/circuit_sessions.hpp"

namespace korvane::corvat::network::connection {

std::optional<std::string> read_relay_identity(const RelayIdentityCell& cell) {
    std::shared_lock guard(cell.lock);
    return cell.identity;
}

std::expected<void, relay::circuit::SessionRouteError> session_first_hop_matches(const RelayIdentityView& view,
                                                                                 std::string_view circuit_id) {
    using Kind = relay::circuit::SessionRouteError::Kind;
    const auto first_hop = relay::circuit::circuit_first_hop(*view.circuits, circuit_id);
    if (!first_hop) return std::unexpected(relay::circuit::SessionRouteError{Kind::FirstHopUnknown, {}});
    std::shared_lock guard(view.relay_identity->lock);
    if (view.relay_identity->identity != *first_hop) {
        return std::unexpected(relay::circuit::SessionRouteError{Kind::ConnectedRelayNotFirstHop, {}});
    }
    return {};
}

}  // namespace korvane::corvat::network::connection
