/*
 * Turns received kind and detail bytes into a HomeAdmissionRefusal, reads the detail back as a
 * named reason, and prints refusals. Both byte factories end in from_bytes, which settles unknown
 * kinds and stray details. The typed accessors interpret the stored detail only on request, and
 * the two refusal printers build on them, differing in how they show a detail that has no name.
 */
#include "mesh_vpn/errors/home_refusal.hpp"

#include "platform/diagnostic/debug_form.hpp"

#include <array>

namespace korvane::mesh_vpn::errors {

namespace diag = platform::diag;

namespace {

// Indexed by the enum's value, so the order must match HomeRefusalKind. Its size is also the bound
// for known kind bytes in from_bytes: 14 is the last one, and 15 to 255 become Unrecognized.
constexpr std::array<std::string_view, 15> kind_names = {
    "UpdateRequired",      "UnsupportedMode",   "UnsupportedBackend", "AccessDenied",
    "HomeInternetRefused", "InvalidPolicy",     "StalePolicy",        "StaleSession",
    "InvalidRenewal",      "ReconnectRequired", "AddressCapacity",    "Busy",
    "PasswordRequired",    "PasswordRejected",  "Unrecognized",
};

bool has_detail(HomeRefusalKind kind) {
    return kind == HomeRefusalKind::AccessDenied || kind == HomeRefusalKind::HomeInternetRefused;
}

}  // namespace

HomeAdmissionRefusal HomeAdmissionRefusal::from_bytes(std::uint8_t kind, std::optional<std::uint8_t> detail) {
    const HomeRefusalKind known =
        kind < kind_names.size() ? static_cast<HomeRefusalKind>(kind) : HomeRefusalKind::Unrecognized;
    // A detail sent with a kind such as Busy is dropped here, so it cannot make two otherwise
    // equal refusals differ.
    if (has_detail(known) && detail) {
        return HomeAdmissionRefusal(known, *detail);
    }
    return HomeAdmissionRefusal(known);
}

// A message detail of 0 means none, 1 means detail 0 and 4 means detail 3, PolicyPending.
HomeAdmissionRefusal HomeAdmissionRefusal::from_message(std::uint8_t kind, std::uint8_t detail_plus_one) {
    return from_bytes(kind, detail_plus_one == 0 ? std::nullopt : std::optional<std::uint8_t>(detail_plus_one - 1));
}

std::optional<HomeAccessDenial> HomeAdmissionRefusal::access_denial() const {
    if (kind_ != HomeRefusalKind::AccessDenied || !has_detail_) {
        return std::nullopt;
    }
    // Values are listed instead of cast, so 2 or 9 gives no reason rather than an enum value
    // without a name. A new HomeAccessDenial value needs a case here.
    switch (detail_) {
        case 0: return HomeAccessDenial::DeviceNotAllowed;
        case 1: return HomeAccessDenial::AuthenticationFailed;
        case 3: return HomeAccessDenial::PolicyPending;
        case 4: return HomeAccessDenial::HostNotLinked;
        default: return std::nullopt;
    }
}

std::optional<HomeInternetDenial> HomeAdmissionRefusal::home_internet_denial() const {
    // An absent detail is stored as 0, the same value as HostLanOnly, so has_detail_ must be
    // tested as well.
    if (kind_ != HomeRefusalKind::HomeInternetRefused || !has_detail_ || detail_ != 0) {
        return std::nullopt;
    }
    return HomeInternetDenial::HostLanOnly;
}

std::string_view name(HomeRefusalKind kind) {
    return kind_names.at(static_cast<std::size_t>(kind));
}

std::string_view name(HomeAccessDenial denial) {
    switch (denial) {
        case HomeAccessDenial::DeviceNotAllowed: return "DeviceNotAllowed";
        case HomeAccessDenial::AuthenticationFailed: return "AuthenticationFailed";
        case HomeAccessDenial::PolicyPending: return "PolicyPending";
        case HomeAccessDenial::HostNotLinked: return "HostNotLinked";
    }
    return "Unknown";
}

std::string_view name(HomeInternetDenial) {
    return "HostLanOnly";
}

// An AccessDenied detail without a name, such as 2, prints here like an absent one, while log_form
// prints the number. HomeInternetRefused falls back to its detail byte, which is 0 when absent.
std::string debug_form(const HomeAdmissionRefusal& refusal) {
    const std::string_view kind = name(refusal.kind());
    switch (refusal.kind()) {
        case HomeRefusalKind::AccessDenied:
            return diag::tuple(
                kind, diag::optional(refusal.access_denial(), [](HomeAccessDenial d) { return std::string(name(d)); }));
        case HomeRefusalKind::HomeInternetRefused:
            if (auto denial = refusal.home_internet_denial()) {
                return diag::tuple(kind, name(*denial));
            }
            return diag::tuple(kind, diag::number(refusal.detail_byte()));
        default: return std::string(kind);
    }
}

std::string debug_form(const HomeInternetAvailability& availability) {
    if (const auto* denial = std::get_if<HomeInternetDenial>(&availability)) {
        return diag::tuple("Refused", name(*denial));
    }
    return "Available";
}

std::string log_form(const HomeAdmissionRefusal& refusal) {
    const std::string_view kind = name(refusal.kind());
    // Returning early for an absent detail is what allows the dereference in the last line.
    if (!refusal.detail()) {
        return std::string(kind);
    }
    if (auto denial = refusal.access_denial()) {
        return diag::tuple(kind, name(*denial));
    }
    if (auto denial = refusal.home_internet_denial()) {
        return diag::tuple(kind, name(*denial));
    }
    return diag::tuple(kind, diag::number(*refusal.detail()));
}

}  // namespace korvane::mesh_vpn::errors
