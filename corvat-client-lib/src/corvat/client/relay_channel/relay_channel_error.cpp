/*
 * Gives a channel failure its readable message and its debug form, both drawn from one table of
 * names and fixed texts. The kinds split into two groups: those with a fixed sentence in the
 * table, and those whose text comes from the operation that failed. One helper makes that split
 * for both functions, so they always agree on it.
 */
#include "corvat/client/relay_channel/relay_channel_error.hpp"

#include <array>

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::client::relay_channel {

namespace {

using Kind = RelayChannelError::Kind;

// The kinds from `Binding` on carry the text of the operation that failed.
constexpr std::array<relay::KindText, 20> kErrors = {{
    {"ChannelIdentityMismatch", "peer session manager identity does not match the channel identity"},
    {"TransportNotConnected", "relay transport is not connected before the channel handshake"},
    {"TransportUnavailable", "connected relay transport is unavailable"},
    {"RelayIdentityLockPoisoned", "relay identity lock poisoned"},
    {"RelayIdentityUnavailable", "relay identity is unavailable"},
    {"DifferentRelay", "identity view authenticated a different relay"},
    {"ConnectionDisappeared", "relay connection disappeared before handshake"},
    {"ResponseTimedOut", "relay handshake response timed out"},
    {"ResponseEmpty", "relay handshake response is empty"},
    {"EnvelopeSignatureInvalid", "relay handshake envelope signature is invalid"},
    {"BlockProofOrTimestampInvalid", "relay handshake block proof or timestamp is invalid"},
    {"HandshakeIncomplete", "relay did not complete the authenticated channel handshake"},
    {"ProbeTimedOut", "relay path liveness probe timed out"},
    {"ProbeIdentityChanged", "relay path liveness identity changed"},
    {"Binding", ""},
    {"Handshake", ""},
    {"ProofOfWork", ""},
    {"Stream", ""},
    {"Verification", ""},
    {"Bandwidth", ""},
}};

// Rests on the order of the enumerators: Binding has the value 14, so 14 to 19 carry text and 0 to
// 13 do not. A new kind with a fixed sentence must therefore be declared before Binding.
bool carries_text(Kind kind) {
    return kind >= Kind::Binding;
}

}  // namespace

// ProbeTimedOut gives "relay path liveness probe timed out" whatever its text holds, while Stream
// returns its text as it is, even when empty.
std::string RelayChannelError::message() const {
    return carries_text(kind) ? text : std::string(relay::kind_entry(kErrors, kind).text);
}

std::string debug_form(const RelayChannelError& error) {
    const std::string_view name = relay::kind_entry(kErrors, error.kind).name;
    return carries_text(error.kind) ? platform::diag::tuple(name, platform::diag::quoted(error.text))
                                    : std::string(name);
}

}  // namespace korvane::corvat::client::relay_channel
