/*
 * Gives a registry refusal its display text and debug form, from a constant table for the kinds
 * without a field and from the wrapped session error for Authentication.
 */
#include "relay/session/session_registry_error.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::relay::session {

namespace {

using R = SessionRegistryError;

// The kinds without a field, in declaration order.
constexpr std::array<KindText, 8> unit_kinds = {{
    {"InvalidLimits", "Session registry limits are invalid"},
    {"Capacity", "Session registry is at capacity"},
    {"OwnerCapacity", "Session owner is at capacity"},
    {"AlreadyEstablished", "Session establishment is already in progress or completed"},
    {"UnknownPending", "No matching pending session challenge exists"},
    {"UnknownSession", "No active session exists"},
    {"DuplicateSession", "Session identifier already exists"},
    {"StateUnavailable", "Session registry state is unavailable"},
}};

}  // namespace

std::string to_string(const SessionRegistryError& error) {
    // Authentication is index 8 and the table ends at row 7, so it must be handled before the
    // lookup. The others use their variant index as the row: UnknownSession is 5 and reads "No
    // active session exists".
    if (const auto* authentication = std::get_if<R::Authentication>(&error.kind)) {
        return authentication->error.message();
    }
    return std::string(kind_entry(unit_kinds, error.kind.index()).text);
}

std::string debug_form(const SessionRegistryError& error) {
    if (const auto* authentication = std::get_if<R::Authentication>(&error.kind)) {
        // Unlike the display text, which is the wrapped message alone, the debug form also names
        // the Authentication layer.
        return platform::diag::tuple("Authentication", authentication->error.debug_form());
    }
    return std::string(kind_entry(unit_kinds, error.kind.index()).name);
}

}  // namespace korvane::relay::session
