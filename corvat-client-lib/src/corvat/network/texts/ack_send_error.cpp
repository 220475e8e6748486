/*
 * Gives an AckSendError its two forms, the message and the debug name, from one table; both append
 * the cause for an Encryption error and leave it out for the other kinds.
 */
#include "corvat/network/texts/ack_send_error.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

#include <array>

namespace korvane::corvat::network::texts {

namespace {

// The rows stand in the order of the Kind enumerators. The last text ends in ": " because
// to_string appends the cause directly to it.
constexpr std::array<relay::KindText, 4> kAckSendErrors = {{
    {"SenderLimit", "sender already has its maximum of in-flight acknowledgements"},
    {"SendCapacity", "acknowledgement send capacity is exhausted"},
    {"RouteWaitCapacity", "acknowledgement route-wait capacity is exhausted"},
    {"Encryption", "acknowledgement encryption failed: "},
}};

}  // namespace

std::string to_string(const AckSendError& error) {
    std::string text(relay::kind_entry(kAckSendErrors, error.kind).text);
    if (error.kind == AckSendError::Kind::Encryption) text += error.cause;
    return text;
}

std::string debug_form(const AckSendError& error) {
    const std::string_view name = relay::kind_entry(kAckSendErrors, error.kind).name;
    if (error.kind == AckSendError::Kind::Encryption)
        return platform::diag::tuple(name, platform::diag::quoted(error.cause));
    return std::string(name);
}

}  // namespace korvane::corvat::network::texts
