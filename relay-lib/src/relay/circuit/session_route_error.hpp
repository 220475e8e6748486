// Why a send over a verified session circuit could not start: the route's
// own identity, its first hop or the payload size does not fit; and why a
// session circuit does not run over the relay a client state is connected
// to.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::relay::circuit {

struct SessionRouteError {
    enum class Kind : std::uint8_t {
        IdentityNotRegistered,
        PayloadSizeOverflow,
        NoVerifiedRoute,  // carries a text
        FirstHopUnknown,
        FirstHopDisconnected,
        IdentityMismatch,
        // No relay is connected, or another one than the circuit's first.
        ConnectedRelayNotFirstHop,
    };

    Kind kind;
    std::string text;  // only for NoVerifiedRoute

    static SessionRouteError no_verified_route(std::string text) { return {Kind::NoVerifiedRoute, std::move(text)}; }
    friend bool operator==(const SessionRouteError&, const SessionRouteError&) = default;
};

std::string to_string(const SessionRouteError& error);
std::string debug_form(const SessionRouteError& error);

}  // namespace korvane::relay::circuit
