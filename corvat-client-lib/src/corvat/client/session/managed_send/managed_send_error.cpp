#include "corvat/client/session/managed_send/managed_send_error.hpp"

#include <array>

#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::client {
namespace {

constexpr std::array<relay::KindText, 3> kManagedSendErrors = {{
    {"PermitFromOtherIdentity", "managed payload permit belongs to a different local identity"},
    {"EnvelopeOverReceiveLimit", "delayed managed envelope exceeds the receive limit"},
    {"OpenTimedOut", "managed transport open timed out"},
}};

}  // namespace

std::string_view to_string(ManagedSendError error) {
    return relay::kind_entry(kManagedSendErrors, error).text;
}

std::string_view debug_form(ManagedSendError error) {
    return relay::kind_entry(kManagedSendErrors, error).name;
}

std::ostream& operator<<(std::ostream& out, ManagedSendError error) {
    return out << to_string(error);
}

}  // namespace korvane::corvat::client
