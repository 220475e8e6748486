// The managed send's own fixed failures: a permit taken from another
// view's emission gate, a serialized block over the receive limit and a
// stream that did not open in time. A block whose signed timestamp expired
// before it could be written fails with the session sends' own
// `managed_packet_expired()`.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace korvane::corvat::client {

enum class ManagedSendError : std::uint8_t {
    PermitFromOtherIdentity,
    EnvelopeOverReceiveLimit,
    OpenTimedOut,
};

std::string_view to_string(ManagedSendError error);
std::string_view debug_form(ManagedSendError error);
std::ostream& operator<<(std::ostream& out, ManagedSendError error);

}  // namespace korvane::corvat::client
