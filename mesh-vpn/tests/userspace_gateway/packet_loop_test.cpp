// The user-space gateway's packet loop: where the gateway's packet write
// sends a packet, and the checks of a Home client's packet before it
// reaches that client's Home forwarder or the shared stack.
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "mesh_vpn/userspace_gateway/packet_loop.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/admitted_clients.hpp"
#include "support/recording_gateway.hpp"
#include "support/tunnel_packets.hpp"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
namespace ma = mesh_vpn::admission;
namespace authz = mesh_vpn::admission::home_authorization;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Protocol 17 is UDP. The source port is fixed at 4000 and `port` is the destination, so the cases
// vary only in what routing looks at.
Bytes udp(std::string_view from, std::string_view to, std::uint16_t port) {
    return test_support::ipv4_packet(from, to, 17, test_support::udp_datagram(4000, port, 16));
}

// Flattens the two layers, an error or a flag, into one string, so a table row can state its
// result as text.
std::string outcome_text(const service::loop::HomeDeliveryOutcome& outcome) {
    if (!outcome) return errors::to_string(outcome.error());
    return *outcome ? "taken" : "not taken";
}

TEST(GatewayPacketWrite, MulticastDnsQueriesGoToTheBridgeAndEverythingElseIntoTheStack) {
    rt::Runtime runtime(rt::Runtime::current_thread("gateway-write-test"));
    struct Case {
        const char* name;
        Bytes packet;
        bool bridged;
    };
    // Both the group address and port 5353 have to match for the bridge: the third row has the
    // address with port 53, the fourth the port with an ordinary address, and both go into the
    // stack.
    const Case cases[] = {
        {"IPv4 multicast DNS query", udp("10.77.0.2", "224.0.0.251", 5353), true},
        {"IPv6 multicast DNS query",
         test_support::ipv6_packet("fd77:a4c1:5e29::2", "ff02::fb", 17, test_support::udp_datagram(5353, 5353, 16)),
         true},
        {"DNS to the group's address on another port", udp("10.77.0.2", "224.0.0.251", 53), false},
        {"ordinary datagram", udp("10.77.0.2", "192.168.1.4", 5353), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder per case, so each list can be compared whole.
        test_support::RecordingGateway gateway;
        auto written = runtime.block_on(write_gateway_packet(gateway, c.packet));
        // The outer layer is the run on the runtime, the inner one the result of the write itself.
        ASSERT_TRUE(written && *written);
        // Checking both lists shows that a packet goes to exactly one side and arrives unchanged.
        EXPECT_EQ(gateway.mdns, c.bridged ? std::vector<Bytes>{c.packet} : std::vector<Bytes>{});
        EXPECT_EQ(gateway.stack, c.bridged ? std::vector<Bytes>{} : std::vector<Bytes>{c.packet});
    }
    // A bridge that has ended fails the write, which leaves the stack alone.
    test_support::RecordingGateway gateway;
    gateway.bridge_error = ServiceError{ServiceError::State{"userspace gateway mDNS queue closed"}};
    auto written = runtime.block_on(write_gateway_packet(gateway, udp("10.77.0.2", "224.0.0.251", 5353)));
    // The run completes and the write inside it fails; the error is passed on instead of falling
    // back to the stack.
    ASSERT_TRUE(written && !*written);
    EXPECT_EQ(errors::to_string(written->error()), "service state error: userspace gateway mDNS queue closed");
    EXPECT_TRUE(gateway.stack.empty());
}

TEST(GatewayHomeSink, AClientsPacketReachesOnlyTheForwarderOfItsOwnAuthorization) {
    rt::Runtime runtime(rt::Runtime::multi_thread(1, "gateway-sink-test"));
    auto clock = rt::ManualClock::create();
    config::AppConfig config;
    auto admission =
        ma::new_admission_context(config, false, ma::password_access::new_password_protection(clock), clock);
    auto entry = test_support::admit_home_client_with_policy(*admission, clock, 5, test_support::home_lan_policy(),
                                                             {clock->now() + 1h, {}});
    // A reference into the admitted entry, which therefore has to outlive the loop below.
    const auto& authorization = entry->home()->authorization;
    const Bytes own = udp("10.77.0.2", "192.168.50.10", 5000);
    const Bytes foreign = udp("10.77.0.3", "192.168.50.10", 5000);
    // A second active authorization that the admitted entry doesn't hold. It stands for a replaced
    // one and for the owner of another forwarder.
    const auto other = authz::create_active_home_authorization(clock, {}, {clock->now() + 1h, {}});

    // What the gateway's forwarder lookup gives: the right one, none, one running under `other`,
    // or an error.
    enum class Forwarder { Own, None, Other, LookupFails };
    struct Case {
        const char* name;
        HomeDataPath path;
        Forwarder forwarder;
        const Bytes* packet;
        // The authorization the packet is delivered under, which may differ from the one the entry
        // holds.
        const authz::HomeAuthorization* bound;
        bool cancel;
        std::string outcome;
    };
    // The withdrawn row comes last because it cancels `other`, which the rows before it use while
    // it is still active.
    const Case cases[] = {
        {"forwarder of its authorization", HomeDataPath::Forwarder, Forwarder::Own, &own, &authorization, false,
         "taken"},
        {"source is not the lease's", HomeDataPath::Forwarder, Forwarder::Own, &foreign, &authorization, false,
         "security validation failed: Home packet source does not match its authorization"},
        {"forwarder retired", HomeDataPath::Forwarder, Forwarder::None, &own, &authorization, false,
         "security validation failed: Home forwarder is not current"},
        {"forwarder of another authorization", HomeDataPath::Forwarder, Forwarder::Other, &own, &authorization, false,
         "security validation failed: Home packet authorization does not own its stack"},
        {"forwarder state unreadable", HomeDataPath::Forwarder, Forwarder::LookupFails, &own, &authorization, false,
         "service state error: Home forwarder state is unavailable"},
        {"shared stack, current authorization", HomeDataPath::SharedDevice, Forwarder::None, &own, &authorization,
         false, "taken"},
        {"shared stack, authorization replaced", HomeDataPath::SharedDevice, Forwarder::None, &own, &other, false,
         "security validation failed: Home TUN authorization changed"},
        {"authorization withdrawn", HomeDataPath::Forwarder, Forwarder::Own, &own, &other, true,
         "Home authorization needs to be renewed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gateway = std::make_shared<test_support::RecordingGateway>();
        gateway->path = c.path;
        gateway->session = authorization.home_session_id();
        // Made in every round, even when the gateway isn't given it, so that its queue can be
        // checked at the end in all cases.
        auto recorded = test_support::recorded_forwarder(c.forwarder == Forwarder::Other ? other : *c.bound);
        if (c.forwarder == Forwarder::Own || c.forwarder == Forwarder::Other) gateway->forwarder = recorded.forwarder;
        if (c.forwarder == Forwarder::LookupFails)
            gateway->lookup_error = ServiceError{ServiceError::State{"Home forwarder state is unavailable"}};
        auto bound = *c.bound;
        if (c.cancel) {
            // The forwarder runs under the very authorization that is then
            // withdrawn.
            gateway->session = bound.home_session_id();
            // Cancelled after the forwarder has been recorded and before the delivery, so the
            // packet meets a forwarder that matches but whose authorization is gone.
            authz::cancel_home_authorization(bound);
        }
        auto parsed =
            service::packets::parse_tunnel_packet(*c.packet, 1400, service::packets::PacketOrigin::RemotePeer);
        // Parsing has to succeed for the foreign packet too; its source is refused by the sink and
        // not by the parser.
        ASSERT_TRUE(parsed);
        auto sink = gateway_home_sink(gateway);
        auto outcome = runtime.block_on(sink->deliver_from_client(*entry, bound, *parsed));
        ASSERT_TRUE(outcome);
        EXPECT_NE(outcome_text(*outcome).find(c.outcome), std::string::npos) << outcome_text(*outcome);
        const bool taken = c.outcome == "taken";
        // A taken packet has two possible ends, and the path decides which: the shared stack or
        // the forwarder's UDP queue.
        const bool into_stack = taken && c.path == HomeDataPath::SharedDevice;
        // A refused packet must show up in neither place. For the shared-stack row that is taken,
        // the queue is empty and the stack holds one packet; for the forwarder row it is the other
        // way round.
        EXPECT_EQ(recorded.udp.try_receive().has_value(), taken && !into_stack);
        EXPECT_EQ(gateway->stack.size(), into_stack ? 1U : 0U);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
