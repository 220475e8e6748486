#include "corvat/client/session/session_send_error.hpp"

#include <array>

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::client {

namespace {

constexpr std::array<relay::KindText, 4> entries = {{
    {"RecipientMismatch", "Session recipient does not match target identity"},
    {"PermitFromOtherView", "managed payload permit belongs to a different relay identity view"},
    {"ManagedPacketExpired", "managed packet timestamp expired before emission"},
    {"PacketTimestampUnreadable", "session packet has no readable signed timestamp"},
}};

}  // namespace

std::string_view to_string(SessionSendError error) {
    return relay::kind_entry(entries, error).text;
}

std::string_view debug_form(SessionSendError error) {
    return relay::kind_entry(entries, error).name;
}

std::string debug_form(const SessionStepError& error) {
    return platform::diag::tuple("SessionStepError", platform::diag::quoted(error.text));
}

std::string to_string(const SessionRouteConstructionFailed& error) {
    return "Session route construction failed: " + error.text;
}

std::string debug_form(const SessionRouteConstructionFailed& error) {
    return platform::diag::tuple("SessionRouteConstructionFailed", platform::diag::quoted(error.text));
}

}  // namespace korvane::corvat::client
