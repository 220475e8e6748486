/*
 * Turns the service's error values into text along two parallel paths: a message for the user and
 * a structured form for debug logs. Both paths go through std::visit, which picks the overload for
 * the kind the variant holds. An error nested in another is handed to the renderer of its own
 * type, so host forwarding, native Home and I/O errors read the same alone or wrapped in a service
 * error. The functions keep no changing state and can be called in any order.
 */
#include "mesh_vpn/errors/service_error.hpp"

#include "platform/diagnostic/debug_form.hpp"

#include <array>

#ifndef KORVANE_DOWNLOAD_SITE
#error "KORVANE_DOWNLOAD_SITE is set by the build"
#endif

namespace korvane::mesh_vpn::errors {

namespace diag = platform::diag;

std::string_view download_site() {
    // The macro has to expand to a string literal: the view returned here points straight at it
    // and stays valid for the whole run.
    return KORVANE_DOWNLOAD_SITE;
}

// ---- Kernel host forwarding -------------------------------------------------

std::string_view host_firewall_display(HostFirewall firewall) {
    // Entries stand in the order of the HostFirewall enumerators, because the enum value is the
    // index: Ip6tables is 3 and picks the fourth text. A new enumerator needs an entry here and in
    // the debug table below, or at() throws std::out_of_range for it.
    static constexpr std::array<std::string_view, 5> texts = {
        "UFW",
        "firewalld",
        "the iptables FORWARD policy",
        "the ip6tables FORWARD policy",
        "an nftables forward chain with a drop policy",
    };
    return texts.at(static_cast<std::size_t>(firewall));
}

std::string_view debug_form(HostFirewall firewall) {
    static constexpr std::array<std::string_view, 5> names = {"Ufw", "Firewalld", "Iptables", "Ip6tables", "Nftables"};
    return names.at(static_cast<std::size_t>(firewall));
}

// The argument is ignored because the enum has a single value. A second capability would need a
// real choice here and in the debug form.
std::string_view host_capability_display(HostCapability) {
    return "CAP_NET_ADMIN";
}
std::string_view debug_form(HostCapability) {
    return "NetAdmin";
}

namespace {

using HFE = HostForwardingError;

// Display texts, one overload per kind; std::visit picks the right one.
std::string display(const HFE::UnsupportedPlatform&) {
    // Ends in "select " with its trailing space because host_forwarding_error_display appends the
    // configuration line right after it. The other overloads for this error follow the same
    // pattern, except the one for WindowsCleanup.
    return "kernel host forwarding is not available on this platform; select ";
}
std::string display(const HFE::UnsupportedBuild&) {
    return "kernel host forwarding is not compiled into this build; select ";
}
std::string display(const HFE::TunDeviceUnavailable& k) {
    // With device "/dev/net/tun" and detail "permission denied", the finished text reads: kernel
    // host forwarding requires /dev/net/tun: permission denied; grant the device or select
    // host_forwarding = "userspace".
    return "kernel host forwarding requires " + k.device + ": " + k.detail + "; grant the device or select ";
}
std::string display(const HFE::MissingCapability& k) {
    return "kernel host forwarding requires the effective capability " +
           std::string(host_capability_display(k.capability)) + ": " + k.detail + "; grant it or select ";
}
std::string display(const HFE::Sysctl& k) {
    return "kernel host forwarding cannot configure sysctl " + k.sysctl + ": " + k.detail +
           "; allow writable net sysctls or select ";
}
std::string display(const HFE::Netfilter& k) {
    return "kernel host forwarding cannot configure nftables NAT: " + k.text + "; enable nf_tables or select ";
}
std::string display(const HFE::FirewallBlocksForwarding& k) {
    // The string_view is copied into a std::string because operator+ for strings does not take a
    // view before C++26.
    return "kernel host forwarding through " + k.interface + " is blocked by " +
           std::string(host_firewall_display(k.firewall)) + "; allow forwarding through " + k.interface +
           " in that firewall or select ";
}
std::string display(const HFE::Windows& k) {
    return "Windows native host forwarding is unavailable: " + k.text + "; select ";
}
// The one text that does not offer user-space forwarding.
std::string display(const HFE::WindowsCleanup& k) {
    return "Windows native forwarding cleanup failed: " + k.text;
}

std::string debug(const HFE::UnsupportedPlatform&) {
    return "UnsupportedPlatform";
}
std::string debug(const HFE::UnsupportedBuild&) {
    return "UnsupportedBuild";
}
std::string debug(const HFE::TunDeviceUnavailable& k) {
    return diag::Record("TunDeviceUnavailable")
        .field("device", diag::quoted(k.device))
        .field("detail", diag::quoted(k.detail))
        .str();
}
std::string debug(const HFE::MissingCapability& k) {
    // The capability goes in as a bare name while the detail is quoted, which keeps enum values
    // and free text apart in the log.
    return diag::Record("MissingCapability")
        .field("capability", debug_form(k.capability))
        .field("detail", diag::quoted(k.detail))
        .str();
}
std::string debug(const HFE::Sysctl& k) {
    return diag::Record("Sysctl").field("sysctl", diag::quoted(k.sysctl)).field("detail", diag::quoted(k.detail)).str();
}
std::string debug(const HFE::Netfilter& k) {
    return diag::tuple("Netfilter", diag::quoted(k.text));
}
std::string debug(const HFE::FirewallBlocksForwarding& k) {
    return diag::Record("FirewallBlocksForwarding")
        .field("firewall", debug_form(k.firewall))
        .field("interface", diag::quoted(k.interface))
        .str();
}
std::string debug(const HFE::Windows& k) {
    return diag::tuple("Windows", diag::quoted(k.text));
}
std::string debug(const HFE::WindowsCleanup& k) {
    return diag::tuple("WindowsCleanup", diag::quoted(k.text));
}

}  // namespace

std::string host_forwarding_error_display(const HostForwardingError& error) {
    // The lambda is instantiated for every alternative of the variant, so a new kind without a
    // display overload fails to compile instead of going unreported at run time.
    std::string text = std::visit([](const auto& k) { return display(k); }, error.kind);
    // This test and the endings of the display texts have to agree. A kind whose text does not end
    // in "select " must be excluded here, or the setting is glued onto a finished sentence.
    if (!std::holds_alternative<HFE::WindowsCleanup>(error.kind)) {
        text += userspace_forwarding_setting;
    }
    return text;
}

std::string debug_form(const HostForwardingError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

// ---- Native Home availability ----------------------------------------------

std::string native_home_unavailable_text(NativeHomeUnavailable reason) {
    // There is no default label, so a compiler with switch warnings enabled can point out an
    // enumerator that has no text.
    switch (reason) {
        case NativeHomeUnavailable::UnsupportedPlatform:
            return "Korvane paired this device, but this build cannot apply Home routes and DNS safely "
                   "on this platform. Update to a build with the native Home network adapter before "
                   "connecting.";
        case NativeHomeUnavailable::ElevationRequired:
            return "The Korvane VPN service must run as the Windows LocalSystem service to change "
                   "routes, DNS and firewall policy. Reinstall Korvane VPN.";
        case NativeHomeUnavailable::DnsSettingsUnavailable:
            return "Home DNS on Windows requires Windows 10 version 2004 (build 19041) or newer, which "
                   "provides per-interface DNS settings.";
        case NativeHomeUnavailable::HelperUnavailable:
            return "The Korvane VPN service is not installed or not running. Install Korvane VPN from " +
                   std::string(download_site()) + ", or start its service, then connect again.";
        case NativeHomeUnavailable::HelperBusy:
            return "Another account on this computer is using its Home connection. Disconnect it there "
                   "before connecting.";
        case NativeHomeUnavailable::HelperNotAuthorized:
            return "Korvane VPN connects only for accounts signed in on this computer's own screen. "
                   "Remote (SSH or remote desktop) sessions and background services cannot use the "
                   "Home connection.";
    }
    // Reached just for a value outside the enumerators, which yields an empty text; debug_form
    // throws std::out_of_range for the same value.
    return {};
}

std::string_view debug_form(NativeHomeUnavailable reason) {
    // Indexed by enum value, so the order must follow the declaration of NativeHomeUnavailable:
    // HelperBusy is 4 and picks the fifth name.
    static constexpr std::array<std::string_view, 6> names = {
        "UnsupportedPlatform", "ElevationRequired", "DnsSettingsUnavailable",
        "HelperUnavailable",   "HelperBusy",        "HelperNotAuthorized",
    };
    return names.at(static_cast<std::size_t>(reason));
}

// ---- The service error -----------------------------------------------------

namespace {

using SE = ServiceError;

// Adds no prefix, since the nested text already names host forwarding and says what to do about
// it. NativeHome below is passed through in the same way.
std::string display(const SE::KernelForwarding& k) {
    return host_forwarding_error_display(k.error);
}
std::string display(const SE::NativeHome& k) {
    return native_home_unavailable_text(k.reason);
}
std::string display(const SE::Config& k) {
    return "configuration error: " + k.text;
}
// Path and message are joined as given: path "/a/key" and message "not readable" become "identity
// error at /a/key: not readable".
std::string display(const SE::Identity& k) {
    return "identity error at " + k.path + ": " + k.message;
}
std::string display(const SE::Mesh& k) {
    return "mesh transport error: " + k.text;
}
std::string display(const SE::RelayReadinessTimeout& k) {
    return "mesh relay readiness timed out: " + k.diagnostics;
}
std::string display(const SE::ConnectionTimeout& k) {
    return "connection to " + k.address + " timed out";
}
// A fixed text: this kind holds no data, so whatever detail the failing code had must be logged
// before the error is created.
std::string display(const SE::HomeUnavailable&) {
    return "Home is not responding. Check that your home host is running and connected.";
}
std::string display(const SE::HomeReadmissionRequired&) {
    return "Home authorization needs to be renewed";
}
std::string display(const SE::HomeNetworkPolicyEnded& k) {
    return "Home network policy ended: " + k.text;
}
std::string display(const SE::HomeRouteOverlap&) {
    return "Home route overlaps the current network";
}
std::string display(const SE::Protocol& k) {
    return "VPN protocol error: " + k.text;
}
std::string display(const SE::Packet& k) {
    return "IP packet rejected: " + k.text;
}
std::string display(const SE::Security& k) {
    return "security validation failed: " + k.text;
}
std::string display(const SE::HomeRejected& k) {
    return "Home admission refused: " + k.message;
}
std::string display(const SE::Tun& k) {
    return "TUN device error: " + k.text;
}
std::string display(const SE::Route& k) {
    return "route error: " + k.text;
}
std::string display(const SE::State& k) {
    return "service state error: " + k.text;
}
// The overload for IoError prefers the carried cause to the error number. An Io error around
// from_errno(ENOENT) therefore shows the platform's message for that number, with nothing in front
// to say which operation failed.
std::string display(const SE::Io& k) {
    return to_string(k.error);
}

// Shared by the kinds that hold one unnamed text. The name is passed by hand and nothing checks it
// against the type, so renaming a kind means changing its string too.
std::string text_kind(std::string_view name, const std::string& text) {
    return diag::tuple(name, diag::quoted(text));
}

std::string debug(const SE::KernelForwarding& k) {
    return diag::tuple("KernelForwarding", debug_form(k.error));
}
std::string debug(const SE::NativeHome& k) {
    return diag::tuple("NativeHome", debug_form(k.reason));
}
std::string debug(const SE::Config& k) {
    return text_kind("Config", k.text);
}
std::string debug(const SE::Identity& k) {
    return diag::Record("Identity").field("path", diag::quoted(k.path)).field("message", diag::quoted(k.message)).str();
}
std::string debug(const SE::Mesh& k) {
    return text_kind("Mesh", k.text);
}
// Written as a record although it has one field, so that the log names the value;
// ConnectionTimeout does the same with its address.
std::string debug(const SE::RelayReadinessTimeout& k) {
    return diag::Record("RelayReadinessTimeout").field("diagnostics", diag::quoted(k.diagnostics)).str();
}
std::string debug(const SE::ConnectionTimeout& k) {
    return diag::Record("ConnectionTimeout").field("address", diag::quoted(k.address)).str();
}
std::string debug(const SE::HomeUnavailable&) {
    return "HomeUnavailable";
}
std::string debug(const SE::HomeReadmissionRequired&) {
    return "HomeReadmissionRequired";
}
std::string debug(const SE::HomeNetworkPolicyEnded& k) {
    return text_kind("HomeNetworkPolicyEnded", k.text);
}
std::string debug(const SE::HomeRouteOverlap&) {
    return "HomeRouteOverlap";
}
std::string debug(const SE::Protocol& k) {
    return text_kind("Protocol", k.text);
}
std::string debug(const SE::Packet& k) {
    return text_kind("Packet", k.text);
}
std::string debug(const SE::Security& k) {
    return text_kind("Security", k.text);
}
// The refusal reason appears in this form but not in the user's text, so the debug log is where to
// look when two refusals carry the same message.
std::string debug(const SE::HomeRejected& k) {
    return diag::Record("HomeRejected")
        .field("reason", debug_form(k.reason))
        .field("message", diag::quoted(k.message))
        .str();
}
std::string debug(const SE::Tun& k) {
    return text_kind("Tun", k.text);
}
std::string debug(const SE::Route& k) {
    return text_kind("Route", k.text);
}
std::string debug(const SE::State& k) {
    return text_kind("State", k.text);
}
// The forms nest from the outside in: for an I/O error made by IoError::unavailable, Io holds
// Custom, which holds Unavailable, which holds the Os record with code and message.
std::string debug(const SE::Io& k) {
    return diag::tuple("Io", debug_form(k.error));
}

}  // namespace

// Appends to `out` and leaves what is already there, so a caller can put its own prefix first.
// Reusing one string for several errors needs a clear() in between.
void service_error_display(const ServiceError& error, std::string& out) {
    out += std::visit([](const auto& k) { return display(k); }, error.kind);
}

std::string to_string(const ServiceError& error) {
    std::string out;
    service_error_display(error, out);
    return out;
}

// Independent of the display path: a new kind needs an overload in both sets, and leaving out
// either one stops the build.
std::string debug_form(const ServiceError& error) {
    return std::visit([](const auto& k) { return debug(k); }, error.kind);
}

// The pointer refers into `error` and is not owned by the caller. It is valid while that object
// lives and still holds the same Io value, so it must not be kept from a temporary.
const IoError* source(const ServiceError& error) {
    const auto* io = std::get_if<ServiceError::Io>(&error.kind);
    return io ? &io->error : nullptr;
}

}  // namespace korvane::mesh_vpn::errors
