// The fixed texts of the session send paths (paced, owned and managed):
// refusals of the send's own checks. Errors of the steps they call (the
// emission gate, circuit verification, the send slot, the proof-of-work
// producer, the stream) travel with their own types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/errors/any_error.hpp"

namespace korvane::corvat::client {

enum class SessionSendError : std::uint8_t {
    RecipientMismatch,
    PermitFromOtherView,
    ManagedPacketExpired,
    PacketTimestampUnreadable,
};

std::string_view to_string(SessionSendError error);
std::string_view debug_form(SessionSendError error);

// A step's own text, as the step reported it.
struct SessionStepError {
    std::string text;
};
inline const std::string& to_string(const SessionStepError& error) {
    return error.text;
}
std::string debug_form(const SessionStepError& error);

// "Session route construction failed: " and the size bound's text.
struct SessionRouteConstructionFailed {
    std::string text;
};
std::string to_string(const SessionRouteConstructionFailed& error);
std::string debug_form(const SessionRouteConstructionFailed& error);

}  // namespace korvane::corvat::client
