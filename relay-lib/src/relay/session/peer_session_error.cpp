#include "relay/session/peer_session_error.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::relay::session {

namespace {

namespace diag = platform::diag;
using P = PeerSessionError;

// The kinds without a field, in declaration order.
constexpr std::array<KindText, 10> unit_kinds = {{
    {"InvalidPeer", "Invalid peer session identity"},
    {"SelfPeer", "Peer session cannot target the local identity"},
    {"MalformedControl", "Malformed peer session control"},
    {"ControlTooLarge", "Peer session control exceeds its size limit"},
    {"UnexpectedControl", "Peer session control has an unexpected phase or request"},
    {"Capacity", "Peer session capacity is exhausted"},
    {"SetupBusy", "Peer session setup capacity is exhausted"},
    {"Timeout", "Peer session setup timed out"},
    {"Cancelled", "Peer session setup was cancelled"},
    {"StateUnavailable", "Peer session state is unavailable"},
}};

}  // namespace

std::string to_string(const PeerSessionError& error) {
    if (const auto* transport = std::get_if<P::Transport>(&error.kind)) {
        return "Peer session transport failed: " + transport->text;
    }
    if (const auto* authentication = std::get_if<P::Authentication>(&error.kind)) {
        return authentication->error->message();
    }
    if (const auto* registry = std::get_if<P::Registry>(&error.kind)) {
        return to_string(*registry->error);
    }
    return std::string(kind_entry(unit_kinds, error.kind.index()).text);
}

std::string debug_form(const PeerSessionError& error) {
    if (const auto* transport = std::get_if<P::Transport>(&error.kind)) {
        return diag::tuple("Transport", diag::quoted(transport->text));
    }
    if (const auto* authentication = std::get_if<P::Authentication>(&error.kind)) {
        return diag::tuple("Authentication", authentication->error->debug_form());
    }
    if (const auto* registry = std::get_if<P::Registry>(&error.kind)) {
        return diag::tuple("Registry", debug_form(*registry->error));
    }
    return std::string(kind_entry(unit_kinds, error.kind.index()).name);
}

}  // namespace korvane::relay::session
