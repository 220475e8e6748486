/*
 * Gives the Home status values their names for log events. Each enum overload holds a constant
 * table and looks the value up through one shared helper, and the sharing grant builds on the
 * refusal's overload.
 */
#include "mesh_vpn/admission/home_status.hpp"

#include "platform/diagnostic/debug_form.hpp"

#include <array>

namespace korvane::mesh_vpn::admission {

namespace {

// The enumerator's number is the index, so each table must follow its enum's declaration order:
// `Renew` is 2 and picks the third name. A table left shorter than its declared size would yield
// an empty name.
template <typename Enum, std::size_t N>
std::string_view pick(Enum value, const std::array<std::string_view, N>& names) {
    // `at` throws `std::out_of_range` for a value beyond the table instead of reading past it.
    return names.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view debug_form(HomeAdmissionKind kind) {
    static constexpr std::array<std::string_view, 4> names = {"Initial", "Replace", "Renew", "Probe"};
    return pick(kind, names);
}

std::string_view debug_form(HomeConnectionMode mode) {
    static constexpr std::array<std::string_view, 2> names = {"HomeOnly", "HomeInternet"};
    return pick(mode, names);
}

std::string_view debug_form(HomeDnsTransport transport) {
    static constexpr std::array<std::string_view, 2> names = {"UdpAndTcp", "UdpOnly"};
    return pick(transport, names);
}

std::string_view debug_form(HomeResolverChoice choice) {
    static constexpr std::array<std::string_view, 3> names = {"StrictHome", "CurrentNetwork", "HostFallback"};
    return pick(choice, names);
}

std::string_view debug_form(PresenceProbeKind kind) {
    static constexpr std::array<std::string_view, 2> names = {"AwaitsReply", "Reply"};
    return pick(kind, names);
}

std::string_view debug_form(SharingRefusal refusal) {
    static constexpr std::array<std::string_view, 4> names = {"SharingDisabled", "TargetUnavailable", "NotMember",
                                                              "Capacity"};
    return pick(refusal, names);
}

std::string debug_form(const SharingGrant& grant) {
    // A granted value carries no data, so only the refusal needs unpacking.
    if (const auto* refusal = std::get_if<SharingRefusal>(&grant)) {
        return platform::diag::tuple("Refused", debug_form(*refusal));
    }
    return "Granted";
}

}  // namespace korvane::mesh_vpn::admission
