// The gateway host's local tunnel policy over a real admission context:
// a Home forwarder's packet goes to the client admitted under its
// authorization while it fits that lease, a packet without one only to a
// classic client by its destination.
#include "mesh_vpn/userspace_gateway/device/gateway_tunnel_policy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/home_lan_policy.hpp"
#include "support/tunnel_packets.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
using namespace std::chrono_literals;

ma::AdmissionContextPtr host_admission(bool classic) {
    config::AppConfig config;
    config.mode = config::VpnMode::gateway;
    auto clock = rt::system_clock();
    return ma::new_admission_context(config, classic, ma::password_access::new_password_protection(clock), clock);
}

std::string address_of(const ma::AdmissionEntry& entry) {
    return asio::ip::address_v4(entry.tunnel_ipv4().octets()).to_string();
}

std::string identity_of(const ma::AdmissionEntry& entry) {
    const auto& key = entry.identity().key().bytes();
    return std::string(key.begin(), key.end());
}

class GatewayHostPolicy : public ::testing::Test {
protected:
    // The destination's identity bytes, or the refusal's text.
    std::string admit(const std::vector<std::uint8_t>& bytes, const ma::AdmissionEntryPtr& under) {
        auto parsed = service::packets::parse_tunnel_packet(bytes, 1500, service::packets::PacketOrigin::LocalDevice);
        EXPECT_TRUE(parsed);
        if (!parsed) return "unparsed";
        service::ingress::PacketHandles handles;
        if (under) {
            const auto& authorization = under->home()->authorization;
            handles.authorization =
                service::queue::QueueAuthorization{authorization.view_handle(), authorization.home_session_id()};
        }
        auto decided = runtime.block_on(policy->admit(*parsed, handles));
        if (!decided) return "join failed";
        if (!*decided) return errors::to_string(decided->error());
        const service::queue::Destination& destination = **decided;
        return std::string(destination->begin(), destination->end());
    }

    static std::vector<std::uint8_t> udp(const std::string& from, const std::string& to) {
        return test_support::ipv4_packet(from, to, 17, test_support::udp_datagram(53, 4000, 8));
    }

    rt::Runtime runtime{rt::Runtime::current_thread("gateway-policy-test")};
    ma::AdmissionContextPtr admission = host_admission(true);
    std::shared_ptr<service::ingress::LocalTunnelPolicy> policy = gateway_host_tunnel_policy(admission);
};

TEST_F(GatewayHostPolicy, AForwardersPacketGoesToTheClientAdmittedUnderItsAuthorization) {
    auto home = test_support::admit_home_client_with_policy(
        *admission, rt::system_clock(), 3, test_support::home_lan_policy(), {rt::system_clock()->now() + 1h, {}});
    auto other = test_support::admit_home_client_with_policy(
        *admission, rt::system_clock(), 4, test_support::home_lan_policy(), {rt::system_clock()->now() + 1h, {}});
    const std::string client = address_of(*home);
    EXPECT_EQ(admit(udp("192.168.50.10", client), home), identity_of(*home));
    EXPECT_EQ(admit(udp("10.77.0.1", client), home), identity_of(*home)) << "the host's DNS answer";
    EXPECT_EQ(admit(udp("192.168.50.10", address_of(*other)), other), identity_of(*other)) << "the next client";
    EXPECT_EQ(admit(udp("192.168.50.10", client), home), identity_of(*home)) << "and back";
    // Outside the lease: a source the lease does not route, or another
    // client's address under this authorization.
    EXPECT_NE(admit(udp("203.0.113.5", client), home), identity_of(*home));
    EXPECT_NE(admit(udp("192.168.50.10", address_of(*other)), home), identity_of(*other));

    // Once the entry is gone, its forwarder's late packets have no client.
    {
        ma::AdmissionTableWrite table(*admission);
        ma::evict_admission(*table, home);
    }
    EXPECT_EQ(admit(udp("192.168.50.10", client), home),
              "security validation failed: Home tunnel has no destination identity");
    EXPECT_EQ(admit(udp("192.168.50.10", address_of(*other)), other), identity_of(*other));
}

TEST_F(GatewayHostPolicy, APacketWithoutAuthorizationGoesOnlyToAClassicClientByItsDestination) {
    auto classic = test_support::admit_classic_client(*admission, 1);
    auto home = test_support::admit_home_client_with_policy(
        *admission, rt::system_clock(), 2, test_support::home_lan_policy(), {rt::system_clock()->now() + 1h, {}});
    EXPECT_EQ(admit(udp("192.168.1.4", address_of(*classic)), nullptr), identity_of(*classic));
    EXPECT_EQ(admit(udp("192.168.1.4", "10.77.0.250"), nullptr),
              "security validation failed: destination 10.77.0.250 is not a connected client");
    EXPECT_EQ(admit(udp("192.168.1.4", address_of(*home)), nullptr),
              "security validation failed: destination " + address_of(*home) + " is not a connected client")
        << "a Home client's traffic needs its authorization";

    policy = gateway_host_tunnel_policy(host_admission(false));
    EXPECT_EQ(admit(udp("192.168.1.4", address_of(*classic)), nullptr),
              "security validation failed: Home packet is missing authorization");
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
