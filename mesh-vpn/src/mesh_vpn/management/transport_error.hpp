// The error of the signed management channel between a Home host's
// administrators and the host: refused records and failed exchanges.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::mesh_vpn::management {

struct ManagementTransportError {
    enum class Kind : std::uint8_t {
        Malformed,
        Oversized,
        InvalidSignature,
        InvalidIdentity,
        UnsupportedProtocol,
        InvalidDomain,
        InvalidPayload,
        WrongTarget,
        UnauthorizedTransport,
        UnauthorizedSigner,
        StaleBoot,
        ReplayRejected,
        InvalidReleaseVersion,
        InvalidArtifactBounds,
        TimedOut,
        Cancelled,
        Transport,  // carries a text
        Closed,
        Busy,
    };

    Kind kind;
    std::string text;  // only for Transport

    static ManagementTransportError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    friend bool operator==(const ManagementTransportError&, const ManagementTransportError&) = default;
};

std::string to_string(const ManagementTransportError& error);
std::string debug_form(const ManagementTransportError& error);

}  // namespace korvane::mesh_vpn::management
