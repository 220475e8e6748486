// The host's local tunnel policy over a real admission table and real
// packets: a packet of either family to a classic client's lease address
// leaves for that client, every packet to one client sharing one
// destination record; the sender rule's refusals come through unchanged;
// and a Home flow is refused unless its lease can be looked up.
#include "mesh_vpn/service/attached/sender_tunnel_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/tunnel_packets.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::attached {
namespace {

namespace rt = platform::runtime;

// An authorization that is nothing but itself.
class BareAuthorization final : public admission::HomeAuthorizationView {
public:
    std::expected<void, errors::ServiceError> check_current() const override { return {}; }
    const void* identity() const noexcept override { return this; }
    std::uint8_t dns_mode() const override { return 0; }
    std::uint64_t policy_generation() const override { return 1; }
    std::array<std::uint8_t, 16> home_session_id() const override { return {}; }
};

class SenderTunnelPolicyTest : public ::testing::Test {
protected:
    SenderTunnelPolicyTest() {
        config::AppConfig config;
        config.host_access = config::HostAccessMode::internet;
        admission_ = admission::new_admission_context(
            config, true, admission::password_access::new_password_protection(clock_), clock_);
        admission_->set_device_access_lists(std::make_shared<admission::HomeDeviceAccessLists>());
    }

    std::expected<queue::Destination, errors::ServiceError> admit(ingress::LocalTunnelPolicy& policy,
                                                                  const test_support::PacketBytes& bytes,
                                                                  const ingress::PacketHandles& handles = {}) {
        auto parsed = packets::parse_tunnel_packet(bytes, 1500, packets::PacketOrigin::LocalDevice);
        EXPECT_TRUE(parsed);
        return runtime_.block_on(policy.admit(*parsed, handles)).value();
    }

    std::shared_ptr<rt::ManualClock> clock_ = rt::ManualClock::create();
    admission::AdmissionContextPtr admission_;
    rt::Runtime runtime_{rt::Runtime::multi_thread(1, "sender-policy-test")};
};

TEST_F(SenderTunnelPolicyTest, PacketsForAClassicClientLeaveForItUnderOneSharedDestination) {
    const auto client = test_support::admit_classic_client(*admission_, 5);
    const auto other = test_support::admit_classic_client(*admission_, 6);
    auto policy = sender_tunnel_policy(home::SenderHomeContext{nullptr, admission_, nullptr, true});
    const auto datagram = test_support::udp_datagram(53, 40000);
    const std::string v4 = tcpip::ip_wire::to_string(client->tunnel_ipv4());
    const std::string v6 = tcpip::ip_wire::to_string(client->tunnel_ipv6());

    auto first = admit(*policy, test_support::ipv4_packet("192.168.1.1", v4, 17, datagram));
    ASSERT_TRUE(first) << errors::to_string(first.error());
    const auto& key = client->identity().key().bytes();
    EXPECT_EQ(**first, queue::Bytes(key.begin(), key.end()));
    auto again = admit(*policy, test_support::ipv6_packet("fe80::1", v6, 17, datagram));
    ASSERT_TRUE(again) << errors::to_string(again.error());
    EXPECT_EQ(again->get(), first->get()) << "one record for one client";

    auto to_other = admit(*policy, test_support::ipv4_packet(
                                       "192.168.1.1", tcpip::ip_wire::to_string(other->tunnel_ipv4()), 17, datagram));
    ASSERT_TRUE(to_other);
    const auto& other_key = other->identity().key().bytes();
    EXPECT_EQ(**to_other, queue::Bytes(other_key.begin(), other_key.end()));
}

TEST_F(SenderTunnelPolicyTest, RefusalsComeFromTheSenderRule) {
    const auto client = test_support::admit_classic_client(*admission_, 7);
    const auto datagram = test_support::udp_datagram(53, 40000);
    const std::string v4 = tcpip::ip_wire::to_string(client->tunnel_ipv4());
    auto policy = sender_tunnel_policy(home::SenderHomeContext{nullptr, admission_, nullptr, true});

    auto unknown = admit(*policy, test_support::ipv4_packet("192.168.1.1", "10.77.0.200", 17, datagram));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(errors::to_string(unknown.error()),
              "security validation failed: destination 10.77.0.200 is not a connected client");

    // A Home flow: without a lease for its authorization there is no
    // client to send it to, whatever the destination.
    ingress::PacketHandles home_flow;
    home_flow.authorization = queue::QueueAuthorization{std::make_shared<BareAuthorization>(), {}};
    auto no_lease = admit(*policy, test_support::ipv4_packet("192.168.1.1", v4, 17, datagram), home_flow);
    ASSERT_FALSE(no_lease);
    EXPECT_EQ(errors::to_string(no_lease.error()),
              "security validation failed: Home tunnel has no destination identity");

    // The lookup is asked for the flow's own authorization.
    const void* asked = nullptr;
    auto looking = sender_tunnel_policy(home::SenderHomeContext{nullptr, admission_, nullptr, true},
                                        [&asked](const queue::QueueAuthorization& authorization) {
                                            asked = authorization.handle.get();
                                            return std::shared_ptr<const home_service::HomePacketContext>();
                                        });
    EXPECT_FALSE(admit(*looking, test_support::ipv4_packet("192.168.1.1", v4, 17, datagram), home_flow));
    EXPECT_EQ(asked, home_flow.authorization->handle.get());
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::attached
