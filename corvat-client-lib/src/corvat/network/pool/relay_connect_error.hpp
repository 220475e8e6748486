// Why one attempt of the relay pool to connect a relay failed, with its
// text and whether the fault lies with the path to the relay (underlay,
// name resolution, QUIC connect, a time-out of those) or with the relay
// itself (the channel handshake and the identity route confirmation).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvat/network/texts/network_error.hpp"
#include "platform/runtime/clock.hpp"

namespace korvane::corvat::network::pool {

// Why the route confirmation of a new connection failed when no identity
// was registered any more.
inline constexpr std::string_view kNoIdentityToAnnounce = "no registered identity to announce";

struct RelayConnectError {
    enum class Kind : std::uint8_t {
        UnderlayTimedOut,     // `limit`
        Underlay,             // `detail`: the connector's error
        ConnectTimedOut,      // `limit`
        Connect,              // `detail`: the connect's error
        HandshakeUnanswered,  // `limit`
        Handshake,            // `detail`: the handshake's error
        RouteConfirmation,    // `detail`: the last identity's error
    };
    Kind kind = Kind::Connect;
    std::string detail{};
    platform::runtime::Duration limit{};

    // "relay underlay preparation timed out after 15s", "relay connect timed
    // out after 15s", "relay handshake unanswered after 15s", "identity
    // route confirmation failed: {}", or the error as it came.
    std::string message() const;
    texts::RelayFailureKind failure_kind() const;
    std::string debug_form() const;
};

}  // namespace korvane::corvat::network::pool
