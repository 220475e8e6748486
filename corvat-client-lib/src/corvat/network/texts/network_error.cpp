/*
 * Looks up the fixed texts of the network layer's failures: one table serves both the message and
 * the debug name, and the returned views refer to constants, so nothing is allocated.
 */
#include "corvat/network/texts/network_error.hpp"

#include "relay/errors/kind_table.hpp"

#include <array>

namespace korvane::corvat::network::texts {

namespace {

// The rows stand in the order of the NetworkError enumerators; a new kind needs a row here and a
// larger array size.
constexpr std::array<relay::KindText, 8> kNetworkErrors = {{
    {"RelayIdentityLockPoisoned", "relay identity lock poisoned"},
    {"RouteGraphLockPoisoned", "route graph lock poisoned"},
    {"BandwidthAssignmentLockPoisoned", "relay bandwidth assignment lock poisoned"},
    {"RelayIdentityMissingAfterHandshake", "relay identity missing after handshake"},
    {"RelayDisconnectedBeforeRouteConfirmation", "relay disconnected before route confirmation"},
    {"RouteIdentityNotRegistered", "route identity is not registered"},
    {"PreparedLiveSessionNotCurrent", "prepared live session is no longer current"},
    {"PreparedLiveSessionFirstHopChanged", "prepared live session first hop changed"},
}};

}  // namespace

std::string_view to_string(NetworkError error) {
    return relay::kind_entry(kNetworkErrors, error).text;
}

std::string_view debug_form(NetworkError error) {
    return relay::kind_entry(kNetworkErrors, error).name;
}

// Any value other than Relay reads as "Path".
std::string_view to_string(RelayFailureKind kind) {
    return kind == RelayFailureKind::Relay ? "Relay" : "Path";
}

}  // namespace korvane::corvat::network::texts
