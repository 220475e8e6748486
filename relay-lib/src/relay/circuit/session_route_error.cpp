#include "relay/circuit/session_route_error.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

#include <array>
#include <string_view>

namespace korvane::relay::circuit {

namespace {

constexpr std::array<KindText, 7> entries = {{
    {"IdentityNotRegistered", "route identity is not registered"},
    {"PayloadSizeOverflow", "payload size overflow"},
    {"NoVerifiedRoute", ""},
    {"FirstHopUnknown", "session circuit first hop is unavailable"},
    {"FirstHopDisconnected", "session circuit first hop is disconnected"},
    {"IdentityMismatch", "session circuit identity does not match its relay connection"},
    {"ConnectedRelayNotFirstHop", "connected relay is not the session circuit first hop"},
}};

}  // namespace

std::string to_string(const SessionRouteError& error) {
    if (error.kind == SessionRouteError::Kind::NoVerifiedRoute) {
        return error.text;
    }
    return std::string(kind_entry(entries, error.kind).text);
}

std::string debug_form(const SessionRouteError& error) {
    const std::string_view name = kind_entry(entries, error.kind).name;
    if (error.kind == SessionRouteError::Kind::NoVerifiedRoute) {
        return platform::diag::tuple(name, platform::diag::quoted(error.text));
    }
    return std::string(name);
}

}  // namespace korvane::relay::circuit
