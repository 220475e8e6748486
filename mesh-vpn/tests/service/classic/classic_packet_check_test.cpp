// The classic gateway's check of a client's tunnel packets against its
// lease, on a manual clock: the source of each family, the host's loopback,
// the public destinations a LAN-only host refuses, a replaced or expired
// lease, and the one lease refresh per batch.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>
#include <asio/ip/address.hpp>

#include <optional>
#include <string>

#include "mesh_vpn/service/classic/classic_packet_check.hpp"
#include "support/admitted_clients.hpp"

namespace korvane::mesh_vpn::service::classic {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using tcpip::ip_wire::IpAddress;
using tcpip::ip_wire::Ipv4Address;
using tcpip::ip_wire::Ipv6Address;

IpAddress address(const char* text) {
    const auto parsed = asio::ip::make_address(text);
    if (parsed.is_v4()) return Ipv4Address::from_u32(parsed.to_v4().to_uint());
    return Ipv6Address(parsed.to_v6().to_bytes());
}

class ClassicPacketCheck : public ::testing::Test {
protected:
    ma::AdmissionContextPtr make_context(config::HostAccessMode access) {
        config::AppConfig config;
        config.host_access = access;
        return ma::new_admission_context(config, true, ma::password_access::new_password_protection(clock), clock);
    }

    // "ok" or the error's text.
    static std::string check(ma::AdmissionContext& context, ma::AdmissionEntry& lease, const IpAddress& source,
                             const IpAddress& destination, bool& refreshed) {
        const packets::ParsedTunnelPacket packet{source, destination, {}};
        auto checked = check_classic_packet(context, lease, packet, refreshed);
        if (checked) return "ok";
        EXPECT_TRUE(checked.error().is<errors::ServiceError::Security>());
        return errors::to_string(checked.error());
    }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
};

constexpr std::string_view kPrefix = "security validation failed: ";

TEST_F(ClassicPacketCheck, SourceLoopbackAndForwardingRules) {
    auto lan_only = make_context(config::HostAccessMode::lan_only);
    auto internet = make_context(config::HostAccessMode::internet);
    const auto lan_lease = test_support::admit_classic_client(*lan_only, 1);
    const auto internet_lease = test_support::admit_classic_client(*internet, 1);
    const IpAddress v4 = lan_lease->tunnel_ipv4();  // 10.77.0.2 in both
    const IpAddress v6 = lan_lease->tunnel_ipv6();
    const std::string not_forwarding = std::string(kPrefix) + "client is not authorized for Korvane forwarding";
    struct Case {
        const char* name;
        IpAddress source;
        const char* destination;
        std::string lan_only;
        std::string internet;
    };
    const Case cases[] = {
        {"private IPv4 destination", v4, "192.168.1.10", "ok", "ok"},
        {"public IPv4 destination", v4, "192.169.0.1", not_forwarding, "ok"},
        {"last address of 172.16.0.0/12", v4, "172.31.255.255", "ok", "ok"},
        {"first address past 172.16.0.0/12", v4, "172.32.0.1", not_forwarding, "ok"},
        {"limited broadcast", v4, "255.255.255.255", "ok", "ok"},
        {"multicast", v4, "239.1.2.3", "ok", "ok"},
        {"link-local IPv4", v4, "169.254.1.1", "ok", "ok"},
        {"unique-local IPv6", v6, "fd00::1", "ok", "ok"},
        {"link-local IPv6", v6, "fe80::1", "ok", "ok"},
        {"public IPv6", v6, "2001:db8::1", not_forwarding, "ok"},
        {"IPv4 source of another client", address("10.77.0.3"), "10.0.0.1",
         std::string(kPrefix) + "source 10.77.0.3 is outside the client lease",
         std::string(kPrefix) + "source 10.77.0.3 is outside the client lease"},
        {"IPv6 source that is not the lease's twin", address("fd77:a4c1:5e29::3"), "fd00::1",
         std::string(kPrefix) + "source fd77:a4c1:5e29::3 is outside the client lease",
         std::string(kPrefix) + "source fd77:a4c1:5e29::3 is outside the client lease"},
        {"IPv4 loopback destination", v4, "127.0.0.1",
         std::string(kPrefix) + "destination 127.0.0.1 is the host's loopback",
         std::string(kPrefix) + "destination 127.0.0.1 is the host's loopback"},
        {"IPv6 loopback destination", v6, "::1", std::string(kPrefix) + "destination ::1 is the host's loopback",
         std::string(kPrefix) + "destination ::1 is the host's loopback"},
        {"IPv4-mapped loopback destination", v6, "::ffff:127.0.0.2",
         std::string(kPrefix) + "destination ::ffff:127.0.0.2 is the host's loopback",
         std::string(kPrefix) + "destination ::ffff:127.0.0.2 is the host's loopback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool refreshed = false;
        EXPECT_EQ(check(*lan_only, *lan_lease, c.source, address(c.destination), refreshed), c.lan_only);
        EXPECT_EQ(refreshed, c.lan_only == "ok");
        refreshed = false;
        EXPECT_EQ(check(*internet, *internet_lease, c.source, address(c.destination), refreshed), c.internet);
        EXPECT_EQ(refreshed, c.internet == "ok");
    }
}

TEST_F(ClassicPacketCheck, RefreshesOncePerBatchAndRefusesALeaseNoLongerCurrent) {
    auto context = make_context(config::HostAccessMode::internet);
    const auto lease = test_support::admit_classic_client(*context, 1);
    const IpAddress source = lease->tunnel_ipv4();
    const std::string expired = std::string(kPrefix) + "client lease has expired";

    // A batch of 10 packets: the activity is raised by the first only.
    clock->advance(5s);
    bool refreshed = false;
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(check(*context, *lease, source, address("10.0.0.1"), refreshed), "ok");
        EXPECT_TRUE(refreshed);
        EXPECT_EQ(lease->last_activity().load(), 5'000u);
        clock->advance(1ms);
    }
    // The refresh is what keeps the lease alive past its idle limit.
    clock->advance(29s);
    refreshed = false;
    EXPECT_EQ(check(*context, *lease, source, address("10.0.0.1"), refreshed), "ok");
    clock->advance(29s);
    refreshed = false;
    EXPECT_EQ(check(*context, *lease, source, address("10.0.0.1"), refreshed), "ok");
    // Idle for 30 s: expired, and nothing is refreshed.
    clock->advance(30s);
    refreshed = false;
    EXPECT_EQ(check(*context, *lease, source, address("10.0.0.1"), refreshed), expired);
    EXPECT_FALSE(refreshed);

    // A newer admission of the same client replaces the lease: the old one
    // is refused even within its batch.
    auto fresh = make_context(config::HostAccessMode::internet);
    const auto old_lease = test_support::admit_classic_client(*fresh, 2);
    refreshed = false;
    EXPECT_EQ(check(*fresh, *old_lease, old_lease->tunnel_ipv4(), address("10.0.0.1"), refreshed), "ok");
    const auto new_lease = test_support::admit_classic_client(*fresh, 2);
    EXPECT_EQ(check(*fresh, *old_lease, old_lease->tunnel_ipv4(), address("10.0.0.1"), refreshed), expired);
    refreshed = false;
    EXPECT_EQ(check(*fresh, *new_lease, new_lease->tunnel_ipv4(), address("10.0.0.1"), refreshed), "ok");
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::classic
