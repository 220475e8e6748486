// The error of the VPN service and of korvane-host's start-up, as the window
// shows it and the program logs it when a run ends: one kind per failure,
// each with its user-facing text (`to_string`) and its diagnostic form for
// debug logs (`debug_form`). The configuration, storage, identity and Home
// checks fail with it too, and the privileged helper uses the same kinds, so
// it sits below all of them; `config_error` and `protocol_error` are the
// shorthands those checks fail with.
#pragma once

#include "mesh_vpn/errors/home_refusal.hpp"
#include "mesh_vpn/errors/io_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::mesh_vpn::errors {

// Where users can get the program; a setting of the build.
std::string_view download_site();

// ---- Kernel host forwarding -------------------------------------------------

// The firewall found to block forwarding.
enum class HostFirewall : std::uint8_t { Ufw, Firewalld, Iptables, Ip6tables, Nftables };

// A missing process capability.
enum class HostCapability : std::uint8_t { NetAdmin };

std::string_view host_firewall_display(HostFirewall firewall);
std::string_view host_capability_display(HostCapability capability);
std::string_view debug_form(HostFirewall firewall);
std::string_view debug_form(HostCapability capability);

// Why forwarding through the kernel cannot be set up on this host. Most
// texts end by offering user-space forwarding instead.
struct HostForwardingError {
    struct UnsupportedPlatform {};
    struct UnsupportedBuild {};
    struct TunDeviceUnavailable {
        std::string device;  // the device's fixed name, such as /dev/net/tun
        std::string detail;
    };
    struct MissingCapability {
        HostCapability capability;
        std::string detail;
    };
    struct Sysctl {
        std::string sysctl;
        std::string detail;
    };
    struct Netfilter {
        std::string text;
    };
    struct FirewallBlocksForwarding {
        HostFirewall firewall;
        std::string interface;
    };
    struct Windows {
        std::string text;
    };
    struct WindowsCleanup {
        std::string text;
    };
    using Kind = std::variant<UnsupportedPlatform, UnsupportedBuild, TunDeviceUnavailable, MissingCapability, Sysctl,
                              Netfilter, FirewallBlocksForwarding, Windows, WindowsCleanup>;
    Kind kind;
};

// The configuration line that selects user-space forwarding, offered at the
// end of most forwarding texts.
inline constexpr std::string_view userspace_forwarding_setting = R"(host_forwarding = "userspace")";

std::string host_forwarding_error_display(const HostForwardingError& error);
std::string debug_form(const HostForwardingError& error);

// ---- Native Home availability ----------------------------------------------

// Why this computer cannot run a native Home connection.
enum class NativeHomeUnavailable : std::uint8_t {
    UnsupportedPlatform,
    ElevationRequired,
    DnsSettingsUnavailable,
    HelperUnavailable,
    HelperBusy,
    HelperNotAuthorized,
};

std::string native_home_unavailable_text(NativeHomeUnavailable reason);
std::string_view debug_form(NativeHomeUnavailable reason);

// ---- The service error -----------------------------------------------------

struct ServiceError {
    struct KernelForwarding {
        HostForwardingError error;
    };
    struct NativeHome {
        NativeHomeUnavailable reason;
    };
    struct Config {
        std::string text;
    };
    struct Identity {
        std::string path;
        std::string message;
    };
    struct Mesh {
        std::string text;
    };
    struct RelayReadinessTimeout {
        std::string diagnostics;
    };
    struct ConnectionTimeout {
        std::string address;
    };
    struct HomeUnavailable {};
    struct HomeReadmissionRequired {};
    struct HomeNetworkPolicyEnded {
        std::string text;
    };
    struct HomeRouteOverlap {};
    struct Protocol {
        std::string text;
    };
    struct Packet {
        std::string text;
    };
    struct Security {
        std::string text;
    };
    // Only `message` is shown; `reason` drives the window's notices.
    struct HomeRejected {
        HomeAdmissionRefusal reason;
        std::string message;
    };
    struct Tun {
        std::string text;
    };
    struct Route {
        std::string text;
    };
    struct State {
        std::string text;
    };
    // Transparent: shows the I/O error's own text, which is also its source.
    struct Io {
        IoError error;
    };

    using Kind = std::variant<KernelForwarding, NativeHome, Config, Identity, Mesh, RelayReadinessTimeout,
                              ConnectionTimeout, HomeUnavailable, HomeReadmissionRequired, HomeNetworkPolicyEnded,
                              HomeRouteOverlap, Protocol, Packet, Security, HomeRejected, Tun, Route, State, Io>;
    Kind kind;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

// Writes the user-facing text of the error into `out`.
void service_error_display(const ServiceError& error, std::string& out);
std::string to_string(const ServiceError& error);
std::string debug_form(const ServiceError& error);

// The underlying I/O error of an `Io` error; no other kind has a source.
const IoError* source(const ServiceError& error);

// Failing with a Config or Protocol error, as the configuration and Home
// checks do.
inline std::unexpected<ServiceError> config_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Config{std::move(text)}});
}

inline std::unexpected<ServiceError> protocol_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::Protocol{std::move(text)}});
}

}  // namespace korvane::mesh_vpn::errors
