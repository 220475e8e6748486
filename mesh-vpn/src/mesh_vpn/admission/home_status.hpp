// Home status values that the Home admission, Home probe and admission
// renewal code writes as fields of its log events. They have only a
// diagnostic form (their kind names); nothing shows them to users.
#pragma once

#include "mesh_vpn/home/home_records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::mesh_vpn::admission {

enum class HomeAdmissionKind : std::uint8_t { Initial, Replace, Renew, Probe };

// The connection mode a Home client profile asks for; the configuration
// owns its spellings.
using home::HomeConnectionMode;

enum class HomeDnsTransport : std::uint8_t { UdpAndTcp, UdpOnly };

enum class HomeResolverChoice : std::uint8_t { StrictHome, CurrentNetwork, HostFallback };

enum class PresenceProbeKind : std::uint8_t { AwaitsReply, Reply };

enum class SharingRefusal : std::uint8_t { SharingDisabled, TargetUnavailable, NotMember, Capacity };

struct SharingGranted {
    friend bool operator==(SharingGranted, SharingGranted) = default;
};
// `Granted`, or `Refused` with the reason.
using SharingGrant = std::variant<SharingGranted, SharingRefusal>;

std::string_view debug_form(HomeAdmissionKind kind);
std::string_view debug_form(HomeConnectionMode mode);
std::string_view debug_form(HomeDnsTransport transport);
std::string_view debug_form(HomeResolverChoice choice);
std::string_view debug_form(PresenceProbeKind kind);
std::string_view debug_form(SharingRefusal refusal);
std::string debug_form(const SharingGrant& grant);

}  // namespace korvane::mesh_vpn::admission
