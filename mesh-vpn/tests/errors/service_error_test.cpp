/*
 * Pins the exact texts the service's errors produce, both the sentence shown to a user and the
 * diagnostic form, by comparing them with literal strings. The main table pairs an error with both
 * expected forms, and one loop runs the rows through to_string and debug_form. Smaller tables do
 * the same for the firewall, capability and native Home enums whose words end up inside those
 * messages. The last test covers the source of an I/O error and appending to a caller's string.
 * The tests share only constants and a builder, so they can run in any order.
 */
#include "mesh_vpn/errors/service_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace korvane::mesh_vpn::errors;

// One expected case. The texts are owning strings because many rows join a literal with S at run
// time.
struct Row {
    ServiceError error;
    std::string display;
    std::string debug;
};

// Spelled out here instead of being taken from userspace_forwarding_setting, so a change to that
// constant makes the rows fail rather than follow along. It is a std::string so that a literal can
// be joined to it with +.
const std::string S = R"(host_forwarding = "userspace")";

// Takes the kind by value, so a row can pass an alternative such as HFE::Netfilter{"no such file"}
// and let it convert.
ServiceError forwarding(HostForwardingError::Kind kind) {
    // From the inside out, the braces build the HostForwardingError around the kind, the
    // KernelForwarding around that, and the ServiceError being returned.
    return {ServiceError::KernelForwarding{{std::move(kind)}}};
}

// The diagnostic form has three shapes: a bare name for an alternative without data, parentheses
// around a single unnamed value, and braces with field names otherwise. Strings inside it are
// quoted and escaped: Config with bad "mode" is displayed as it stands, but its diagnostic form
// puts a backslash before each inner quote.
TEST(ServiceError, DisplayAndDiagnosticForms) {
    using SE = ServiceError;
    using HFE = HostForwardingError;
    // Forwarding rows end with the userspace setting as the way out, except WindowsCleanup, which
    // reports a failed cleanup and offers no alternative. HomeRejected displays only its message;
    // the reason shows in the diagnostic form alone. The Io rows cover a plain system error, a
    // custom invalid-data error and a custom error that wraps a system one. Their codes 2 and 13
    // are ENOENT and EACCES.
    const Row rows[] = {
        {forwarding(HFE::UnsupportedPlatform{}),
         "kernel host forwarding is not available on this platform; select " + S,
         "KernelForwarding(UnsupportedPlatform)"},
        {forwarding(HFE::UnsupportedBuild{}), "kernel host forwarding is not compiled into this build; select " + S,
         "KernelForwarding(UnsupportedBuild)"},
        {forwarding(HFE::TunDeviceUnavailable{"/dev/net/tun", "permission denied"}),
         "kernel host forwarding requires /dev/net/tun: permission denied; grant the device or select " + S,
         R"(KernelForwarding(TunDeviceUnavailable { device: "/dev/net/tun", detail: "permission denied" }))"},
        {forwarding(HFE::MissingCapability{HostCapability::NetAdmin, "not permitted"}),
         "kernel host forwarding requires the effective capability CAP_NET_ADMIN: not permitted; grant it or select " +
             S,
         R"(KernelForwarding(MissingCapability { capability: NetAdmin, detail: "not permitted" }))"},
        {forwarding(HFE::Sysctl{"net.ipv4.ip_forward", "read-only file system"}),
         "kernel host forwarding cannot configure sysctl net.ipv4.ip_forward: read-only file system; allow writable "
         "net sysctls or select " +
             S,
         R"(KernelForwarding(Sysctl { sysctl: "net.ipv4.ip_forward", detail: "read-only file system" }))"},
        {forwarding(HFE::Netfilter{"no such file"}),
         "kernel host forwarding cannot configure nftables NAT: no such file; enable nf_tables or select " + S,
         R"(KernelForwarding(Netfilter("no such file")))"},
        {forwarding(HFE::FirewallBlocksForwarding{HostFirewall::Nftables, "eth0"}),
         "kernel host forwarding through eth0 is blocked by an nftables forward chain with a drop policy; allow "
         "forwarding through eth0 in that firewall or select " +
             S,
         R"(KernelForwarding(FirewallBlocksForwarding { firewall: Nftables, interface: "eth0" }))"},
        {forwarding(HFE::FirewallBlocksForwarding{HostFirewall::Ufw, "wlan0"}),
         "kernel host forwarding through wlan0 is blocked by UFW; allow forwarding through wlan0 in that firewall or "
         "select " +
             S,
         R"(KernelForwarding(FirewallBlocksForwarding { firewall: Ufw, interface: "wlan0" }))"},
        {forwarding(HFE::Windows{"x"}), "Windows native host forwarding is unavailable: x; select " + S,
         R"(KernelForwarding(Windows("x")))"},
        {forwarding(HFE::WindowsCleanup{"x"}), "Windows native forwarding cleanup failed: x",
         R"(KernelForwarding(WindowsCleanup("x")))"},
        {{SE::NativeHome{NativeHomeUnavailable::HelperBusy}},
         "Another account on this computer is using its Home connection. Disconnect it there before connecting.",
         "NativeHome(HelperBusy)"},
        {{SE::Config{"bad \"mode\""}}, "configuration error: bad \"mode\"", R"(Config("bad \"mode\""))"},
        {{SE::Identity{"/tmp/a b/id.key", "bad key"}},
         "identity error at /tmp/a b/id.key: bad key",
         R"(Identity { path: "/tmp/a b/id.key", message: "bad key" })"},
        {{SE::Mesh{"no relay"}}, "mesh transport error: no relay", R"(Mesh("no relay"))"},
        {{SE::RelayReadinessTimeout{"0 of 3 relays"}},
         "mesh relay readiness timed out: 0 of 3 relays",
         R"(RelayReadinessTimeout { diagnostics: "0 of 3 relays" })"},
        {{SE::ConnectionTimeout{"198.51.100.7:443"}},
         "connection to 198.51.100.7:443 timed out",
         R"(ConnectionTimeout { address: "198.51.100.7:443" })"},
        {{SE::HomeUnavailable{}},
         "Home is not responding. Check that your home host is running and connected.",
         "HomeUnavailable"},
        {{SE::HomeReadmissionRequired{}}, "Home authorization needs to be renewed", "HomeReadmissionRequired"},
        {{SE::HomeNetworkPolicyEnded{"expired"}},
         "Home network policy ended: expired",
         R"(HomeNetworkPolicyEnded("expired"))"},
        {{SE::HomeRouteOverlap{}}, "Home route overlaps the current network", "HomeRouteOverlap"},
        {{SE::Protocol{"HomeAttemptId is zero"}},
         "VPN protocol error: HomeAttemptId is zero",
         R"(Protocol("HomeAttemptId is zero"))"},
        {{SE::Packet{"short header"}}, "IP packet rejected: short header", R"(Packet("short header"))"},
        {{SE::Security{"bad signature"}}, "security validation failed: bad signature", R"(Security("bad signature"))"},
        {{SE::HomeRejected{HomeAdmissionRefusal::access_denied(HomeAccessDenial::DeviceNotAllowed),
                           "This device is not allowed"}},
         "Home admission refused: This device is not allowed",
         R"(HomeRejected { reason: AccessDenied(Some(DeviceNotAllowed)), message: "This device is not allowed" })"},
        {{SE::HomeRejected{HomeAdmissionRefusal(HomeRefusalKind::Busy), "busy"}},
         "Home admission refused: busy",
         R"(HomeRejected { reason: Busy, message: "busy" })"},
        {{SE::Tun{"no device"}}, "TUN device error: no device", R"(Tun("no device"))"},
        {{SE::Route{"exists"}}, "route error: exists", R"(Route("exists"))"},
        {{SE::State{"TCP delivery memory reservation overflow"}},
         "service state error: TCP delivery memory reservation overflow",
         R"(State("TCP delivery memory reservation overflow"))"},
        {{SE::Io{IoError::from_errno(ENOENT)}},
         "No such file or directory",
         R"(Io(Os { code: 2, message: "No such file or directory" }))"},
        {{SE::Io{IoError::invalid("bad frame")}}, "bad frame", R"(Io(Custom { error: Invalid("bad frame") }))"},
        {{SE::Io{IoError::unavailable(std::error_code(EACCES, std::system_category()))}},
         "Permission denied",
         R"(Io(Custom { error: Unavailable(Os { code: 13, message: "Permission denied" }) }))"},
    };
    // Both checks are EXPECT, so one run reports each row that differs. The printed strings tell
    // which row it was.
    for (const auto& row : rows) {
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(debug_form(row.error), row.debug);
    }
}

TEST(ServiceError, TheUserspaceSuffixIsOneFixedText) {
    // The setting name has 15 characters, the spaced equals sign 3 and the quoted value 11, which
    // gives 29.
    EXPECT_EQ(userspace_forwarding_setting.size(), 29u);
    // The same text as S, which ties the library's constant to the suffix expected in the
    // forwarding rows.
    EXPECT_EQ(userspace_forwarding_setting, "host_forwarding = \"userspace\"");
}

// The display text must read well after "is blocked by" in the FirewallBlocksForwarding message,
// which is why three of the entries are phrases with an article. The forwarding rows use only Ufw
// and Nftables; this table covers the other firewalls too.
TEST(ServiceError, FirewallsAndCapability) {
    // Views are enough here because the rows hold only string literals, which outlive the table.
    const struct {
        HostFirewall firewall;
        std::string_view display;
        std::string_view debug;
    } rows[] = {
        {HostFirewall::Ufw, "UFW", "Ufw"},
        {HostFirewall::Firewalld, "firewalld", "Firewalld"},
        {HostFirewall::Iptables, "the iptables FORWARD policy", "Iptables"},
        {HostFirewall::Ip6tables, "the ip6tables FORWARD policy", "Ip6tables"},
        {HostFirewall::Nftables, "an nftables forward chain with a drop policy", "Nftables"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(host_firewall_display(row.firewall), row.display);
        EXPECT_EQ(debug_form(row.firewall), row.debug);
    }
    // The display is the Linux name of the capability, as it appears in the MissingCapability
    // message, while the diagnostic form is the enumerator's name.
    EXPECT_EQ(host_capability_display(HostCapability::NetAdmin), "CAP_NET_ADMIN");
    EXPECT_EQ(debug_form(HostCapability::NetAdmin), "NetAdmin");
}

TEST(ServiceError, NativeHomeTexts) {
    const struct {
        NativeHomeUnavailable reason;
        // An owning string, unlike the view below it: the HelperUnavailable text is joined with
        // the download site at run time, and a view of that temporary would dangle.
        std::string text;
        std::string_view debug;
    } rows[] = {
        {NativeHomeUnavailable::UnsupportedPlatform,
         "Korvane paired this device, but this build cannot apply Home routes and DNS safely on this platform. Update "
         "to a build with the native Home network adapter before connecting.",
         "UnsupportedPlatform"},
        {NativeHomeUnavailable::ElevationRequired,
         "The Korvane VPN service must run as the Windows LocalSystem service to change routes, DNS and firewall "
         "policy. Reinstall Korvane VPN.",
         "ElevationRequired"},
        {NativeHomeUnavailable::DnsSettingsUnavailable,
         "Home DNS on Windows requires Windows 10 version 2004 (build 19041) or newer, which provides per-interface "
         "DNS settings.",
         "DnsSettingsUnavailable"},
        {NativeHomeUnavailable::HelperUnavailable,
         std::string("The Korvane VPN service is not installed or not running. Install Korvane VPN from ") +
             KORVANE_DOWNLOAD_SITE + ", or start its service, then connect again.",
         "HelperUnavailable"},
        {NativeHomeUnavailable::HelperBusy,
         "Another account on this computer is using its Home connection. Disconnect it there before connecting.",
         "HelperBusy"},
        {NativeHomeUnavailable::HelperNotAuthorized,
         "Korvane VPN connects only for accounts signed in on this computer's own screen. Remote (SSH or remote "
         "desktop) sessions and background services cannot use the Home connection.",
         "HelperNotAuthorized"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(native_home_unavailable_text(row.reason), row.text);
        // Wrapped in a ServiceError, the text must come out unchanged. NativeHome adds no prefix,
        // whereas Config, for example, puts "configuration error: " in front.
        EXPECT_EQ(to_string(ServiceError{ServiceError::NativeHome{row.reason}}), row.text);
        // Gives the bare reason, such as HelperBusy; the wrapped error prints
        // NativeHome(HelperBusy), as the first table shows.
        EXPECT_EQ(debug_form(row.reason), row.debug);
    }
}

TEST(ServiceError, OnlyIoHasASourceAndAppendsToTheSink) {
    // A named object, so it stays alive while the result of source() is used in the next two
    // checks.
    const ServiceError io{ServiceError::Io{IoError::from_errno(EPIPE)}};
    // Must be ASSERT, because the next line dereferences the result.
    ASSERT_NE(source(io), nullptr);
    EXPECT_EQ(source(io)->code.value(), EPIPE);
    // Mesh holds only text and has no underlying error to hand out. A temporary will do because
    // the result is only compared with null.
    EXPECT_EQ(source(ServiceError{ServiceError::Mesh{"x"}}), nullptr);

    // Starts with text in it so that appending can be told from overwriting, which would leave
    // just "route error: gone".
    std::string sink = "failed: ";
    service_error_display(ServiceError{ServiceError::Route{"gone"}}, sink);
    EXPECT_EQ(sink, "failed: route error: gone");
}

}  // namespace
