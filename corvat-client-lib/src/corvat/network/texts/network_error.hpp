// The network layer's own fixed failures: a lock of a relay's records found
// poisoned, a route confirmation that lost its relay, a route asked for an
// identity that is not registered, a prepared live session that no longer
// holds. The operations of the network manager return them, and callers that
// post an event or log a line use their texts. (C++ locks cannot be
// poisoned; those kinds keep their texts for the records that carry them.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::corvat::network::texts {

enum class NetworkError : std::uint8_t {
    RelayIdentityLockPoisoned,
    RouteGraphLockPoisoned,
    BandwidthAssignmentLockPoisoned,
    RelayIdentityMissingAfterHandshake,
    RelayDisconnectedBeforeRouteConfirmation,
    RouteIdentityNotRegistered,
    PreparedLiveSessionNotCurrent,
    PreparedLiveSessionFirstHopChanged,
};

std::string_view to_string(NetworkError error);
std::string_view debug_form(NetworkError error);

// How a relay connection attempt failed: on the way to the relay, or at the
// relay itself.
enum class RelayFailureKind : std::uint8_t { Path, Relay };

std::string_view to_string(RelayFailureKind kind);

}  // namespace korvane::corvat::network::texts
