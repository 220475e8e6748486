/*
 * Turns a ManagementTransportError into text, as a sentence for people through to_string and as
 * the bare kind name through debug_form. Both look the kind up in one table, and both add the
 * carried text only for Transport.
 */
#include "mesh_vpn/management/transport_error.hpp"

#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

#include <array>
#include <string_view>

namespace korvane::mesh_vpn::management {

namespace {

using relay::KindText;

// One row for each of the nineteen kinds, in the order the enum declares them; a kind added to the
// enum needs its row at the same place.
constexpr std::array<KindText, 19> entries = {{
    {"Malformed", "management record is malformed"},
    {"Oversized", "management record exceeds its encoded limit"},
    {"InvalidSignature", "management record has an invalid signature"},
    {"InvalidIdentity", "management record uses an invalid identity"},
    {"UnsupportedProtocol", "management record uses an unsupported protocol version"},
    {"InvalidDomain", "management record uses an invalid domain"},
    {"InvalidPayload", "management record uses an invalid payload"},
    {"WrongTarget", "management record targets another host"},
    {"UnauthorizedTransport", "management transport identity is not authorized"},
    {"UnauthorizedSigner", "management signing identity is not authorized"},
    {"StaleBoot", "management request boot nonce is stale"},
    {"ReplayRejected", "management request was replayed"},
    {"InvalidReleaseVersion", "management release version is invalid"},
    {"InvalidArtifactBounds", "management artifact bounds are invalid"},
    {"TimedOut", "management request timed out"},
    {"Cancelled", "management transport was cancelled"},
    {"Transport", "management transport is unavailable: "},
    {"Closed", "management request stream closed"},
    {"Busy", "management host is busy"},
}};

const KindText& entry(const ManagementTransportError& error) {
    return relay::kind_entry(entries, error.kind);
}

}  // namespace

std::string to_string(const ManagementTransportError& error) {
    std::string out(entry(error).text);
    // The Transport row ends in a colon and a space because the carried text follows it: with text
    // "no route" the result is "management transport is unavailable: no route".
    if (error.kind == ManagementTransportError::Kind::Transport) {
        out += error.text;
    }
    return out;
}

std::string debug_form(const ManagementTransportError& error) {
    // Quoting keeps the text apart from the kind's name.
    if (error.kind == ManagementTransportError::Kind::Transport) {
        return platform::diag::tuple("Transport", platform::diag::quoted(error.text));
    }
    return std::string(entry(error).name);
}

}  // namespace korvane::mesh_vpn::management
