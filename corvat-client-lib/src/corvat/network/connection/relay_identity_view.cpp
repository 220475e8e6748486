#include "corvat/network/connection/relay_identity_view.hpp"

#include <mutex>

#include "relay/circuit/circuit_sessions.hpp"

namespace korvane::corvat::network::connection {

std::expected<void, relay::circuit::SessionRouteError> session_first_hop_matches(const RelayIdentityView& view,
                                                                                 std::string_view circuit_id) {
    using Kind = relay::circuit::SessionRouteError::Kind;
    // The circuit's first hop is compared under the relay identity's read
    // lock, so that neither text is copied. The cell's lock is only ever
    // held around its own reads and writes, never while another is taken,
    // so holding it across the circuit table's shard lock orders nothing
    // against another path.
    std::shared_lock guard(view.relay_identity->lock);
    const std::optional<std::string>& connected = view.relay_identity->identity;
    const std::optional<bool> same =
        relay::circuit::circuit_first_hop_is(*view.circuits, circuit_id, connected ? *connected : std::string_view());
    if (!same) return std::unexpected(relay::circuit::SessionRouteError{Kind::FirstHopUnknown, {}});
    if (!connected || !*same) {
        return std::unexpected(relay::circuit::SessionRouteError{Kind::ConnectedRelayNotFirstHop, {}});
    }
    return {};
}

}  // namespace korvane::corvat::network::connection
