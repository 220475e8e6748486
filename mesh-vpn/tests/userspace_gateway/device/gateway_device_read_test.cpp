// The gateway's device read: the Home egress queue (items put there as the
// forwarders' egress pumps put them) before the gateway stack's own output,
// only current forwarders' packets, the shared-device reader's tags, the
// size limits and the ways a read ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mesh_vpn/userspace_gateway/device/gateway_device_read.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"
#include "support/tunnel_packets.hpp"
#include "support/userspace_gateway_parts.hpp"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using home_forwarder::HomeEgressMessage;
using home_forwarder::HomeForwarder;
using home_forwarder::HomeForwardingLease;
using home_forwarder::HomeForwardingSession;
using tcpip::ip_wire::Ipv4Address;
using tcpip::ip_wire::Ipv6Address;
using test_support::PacketBytes;

// The tunnel addresses of the one lease these tests use, fd77:a4c1:5e29::2 and 10.77.0.2.
// Registered forwarders and the bound readers share them, so a packet to either address counts as
// that lease's traffic.
const home_forwarder::stack::HomeTunnelAddresses kLease{Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 2),
                                                        Ipv4Address(10, 77, 0, 2)};

// Builds a UDP packet (protocol 17) that depends only on its arguments, so a test can call it
// again with the same destination to get the bytes it expects from a read.
PacketBytes packet_to(const char* destination, std::size_t data_bytes = 4) {
    return test_support::ipv4_packet("192.0.2.10", destination, 17,
                                     test_support::udp_datagram(9000, 40000, data_bytes));
}

// Each call makes a separate authorization, valid for one hour. Two calls with the same number
// share the session id but not the object behind shared(), which is how the tests build a replaced
// authorization and its successor.
HomeAuthorization authorization_for(std::uint8_t session) {
    admission::home_authorization::HomeLeaseRecord record;
    record.home_session_id.fill(session);
    return admission::home_authorization::create_active_home_authorization(rt::system_clock(), record,
                                                                           {rt::system_clock()->now() + 1h, {}});
}

// Each test fills the Home queue or the gateway stack and then runs reads to their end on the
// fixture's runtime. `limits` is initialized from `hub`, so `hub` has to stay declared before it.
class GatewayDeviceRead : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "gateway-device-test")};
    // The stack's MTU is above the tunnel's, so it can emit a packet the
    // tunnel cannot carry.
    test_support::UserspaceGatewayParts parts = test_support::make_userspace_gateway_parts(9000);
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    // A packet above the first limit makes the read fail; one above the second, the tunnel MTU, is
    // dropped and counted in the hub.
    GatewayDeviceReadLimits limits{kDevicePacketBuffer, 1500, hub};

    // Registers a forwarder holding `authorization` under its session.
    void register_forwarder(const HomeAuthorization& authorization) {
        auto lease = std::make_shared<const HomeForwardingLease>(kLease.ipv4, kLease.ipv6,
                                                                 std::make_shared<const HomeForwardingSession>());
        auto forwarder = std::make_shared<HomeForwarder>(lease, authorization, parts.home_token.child_token(), nullptr,
                                                         nullptr, nullptr);
        // The table is shared with the gateway's reads, so it is changed only under its mutex.
        // Assigning through the session id replaces a forwarder already registered for that
        // session.
        auto& table = *parts.registry->table();
        std::lock_guard lock(table.mutex);
        table.forwarders[authorization.home_session_id()] = std::move(forwarder);
    }
    // Queues the packet together with the authorization it was sent under, which the read later
    // compares with the registered forwarders. A failed ASSERT in here leaves only this helper,
    // not the calling test.
    void queue_home(PacketBytes packet, const HomeAuthorization& authorization) {
        auto sender = parts.registry->egress_sender();
        ASSERT_TRUE(sender.try_send(HomeEgressMessage{std::move(packet), authorization}));
    }
    // Sends one UDP datagram of `data_bytes` through the gateway stack, which wraps it into an IP
    // packet for the device. Over IPv4 the packet is 20 + 8 bytes longer than the data, which the
    // size tests count on.
    void emit_from_stack(const char* destination, std::size_t data_bytes = 4) {
        const std::vector<std::uint8_t> payload(data_bytes, 7);
        // Waits for the sender to be ready before sending. The outer result is that of running the
        // wait, the inner one the sender's own answer.
        auto ready = runtime.block_on(parts.udp->sender.ready());
        ASSERT_TRUE(ready && *ready);
        const auto address = test_support::ip(destination);
        tcpip::ip_wire::IpEndpoint to{}, from{};
        // Source and destination must be of one address family, so the source is chosen to match.
        if (address.is_v4()) {
            to = {Ipv4Address(address.to_v4().to_bytes()), 40000};
            from = {Ipv4Address(192, 0, 2, 10), 9000};
        } else {
            to = {Ipv6Address::from_bytes(address.to_v6().to_bytes()), 40000};
            from = {Ipv6Address(0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10), 9000};
        }
        ASSERT_TRUE(parts.udp->sender.send_udp_datagram_to_stack(payload, from, to));
    }
    // Runs one read to its end and folds a failed join into the error case, leaving three
    // outcomes: a packet, an empty optional when the caller cancelled, or an error. It reports
    // with EXPECT because ASSERT cannot be used in a function that returns a value. Without a
    // binding this is the unbound reader, which also takes Home packets. With nothing to take and
    // no token cancelled it blocks the test.
    std::expected<std::optional<GatewayDevicePacket>, ServiceError> read(
        std::optional<GatewayHomeBinding> binding = std::nullopt, rt::CancellationToken cancel = {}) {
        auto got = runtime.block_on(read_gateway_device_packet(parts.gateway, limits, cancel, binding));
        EXPECT_TRUE(got);
        if (!got) return std::unexpected(ServiceError{ServiceError::State{"join failed"}});
        std::expected<std::optional<GatewayDevicePacket>, ServiceError> result = std::move(*got);
        return result;
    }
    // Gives "packet" for a result without an error, an empty one included, so a missing error
    // shows up as a plain text mismatch.
    static std::string error_text(const std::expected<std::optional<GatewayDevicePacket>, ServiceError>& got) {
        return got ? std::string("packet") : errors::to_string(got.error());
    }
};

// The three kinds of stale items are queued ahead of the two good ones, so the first read has to
// pass over all three. `replaced` has the same session id as the registered `successor`, which
// shows that a matching id is not enough: the authorization itself must be the registered one.
TEST_F(GatewayDeviceRead, OnlyPacketsOfCurrentForwardersLeaveTheHomeQueue) {
    const HomeAuthorization current = authorization_for(1);
    const HomeAuthorization retired = authorization_for(2);
    const HomeAuthorization replaced = authorization_for(3);
    const HomeAuthorization successor = authorization_for(3);
    const HomeAuthorization cancelled = authorization_for(4);
    register_forwarder(current);
    register_forwarder(successor);
    register_forwarder(cancelled);
    // Cancelled after registering, so the table still holds its forwarder and only the
    // authorization's own state can rule the packet out.
    admission::home_authorization::cancel_home_authorization(cancelled);

    queue_home(packet_to("10.77.0.5"), retired);
    queue_home(packet_to("10.77.0.6"), replaced);
    queue_home(packet_to("10.77.0.7"), cancelled);
    queue_home(packet_to("10.77.0.2"), current);
    queue_home(packet_to("10.77.0.3"), successor);

    auto first = read();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->packet, packet_to("10.77.0.2"));
    ASSERT_TRUE((*first)->authorization);
    EXPECT_EQ((*first)->authorization->shared(), current.shared());
    auto second = read();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->packet, packet_to("10.77.0.3"));
    EXPECT_EQ((*second)->authorization->shared(), successor.shared());
    // Passing over a stale packet is not a counted drop, unlike a packet above the tunnel MTU.
    EXPECT_EQ(read_status_snapshot(*hub).packets_dropped, 0u);
}

// The stack's packet is emitted first and still comes out second, so the order follows the source
// and not the time of arrival.
TEST_F(GatewayDeviceRead, QueuedHomePacketGoesBeforeTheGatewayStacksOwn) {
    const HomeAuthorization current = authorization_for(1);
    register_forwarder(current);
    emit_from_stack("10.77.0.9");
    queue_home(packet_to("10.77.0.2"), current);

    auto first = read();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->packet, packet_to("10.77.0.2"));
    EXPECT_TRUE((*first)->authorization);
    auto second = read();
    ASSERT_TRUE(second && *second);
    // Bytes 16 to 19 of an IPv4 header are the destination address. The stack built this packet
    // itself, so the test compares the address and not the whole packet.
    EXPECT_EQ(std::vector<std::uint8_t>((*second)->packet.begin() + 16, (*second)->packet.begin() + 20),
              (std::vector<std::uint8_t>{10, 77, 0, 9}));
    EXPECT_FALSE((*second)->authorization);
}

// A Home packet stays queued through the whole loop, so each bound read shows again that it takes
// only the stack's packet. Session 9 has no registered forwarder: the tag comes from the binding
// alone.
TEST_F(GatewayDeviceRead, BoundReaderReadsOnlyTheGatewayStackAndTagsOnlyItsLeaseTraffic) {
    const HomeAuthorization other = authorization_for(1);
    register_forwarder(other);
    queue_home(packet_to("10.77.0.2"), other);
    const HomeAuthorization bound = authorization_for(9);
    const GatewayHomeBinding binding{bound, kLease};

    struct Case {
        const char* destination;
        bool tagged;
    };
    // Only the lease's exact IPv4 and IPv6 addresses get the tag; packets to other addresses are
    // still delivered, without one.
    for (const Case& c : {Case{"10.77.0.2", true}, Case{"10.77.0.8", false}, Case{"fd77:a4c1:5e29::2", true},
                          Case{"fd77:a4c1:5e29::8", false}}) {
        emit_from_stack(c.destination);
        auto got = read(binding);
        ASSERT_TRUE(got && *got) << c.destination;
        ASSERT_EQ((*got)->authorization.has_value(), c.tagged) << c.destination;
        if (c.tagged) {
            EXPECT_EQ((*got)->authorization->shared(), bound.shared()) << c.destination;
        }
    }
    // The Home item is still queued for the unbound reader.
    auto home = read();
    ASSERT_TRUE(home && *home);
    EXPECT_EQ((*home)->authorization->shared(), other.shared());
}

TEST_F(GatewayDeviceRead, PacketsAboveTheBufferFailAndPacketsAboveTheTunnelMtuAreCountedDrops) {
    const HomeAuthorization current = authorization_for(1);
    register_forwarder(current);

    // Exactly the buffer passes; one byte more fails with its source named.
    limits.tunnel_mtu = 65'535;
    queue_home(PacketBytes(65'535, 0x45), current);
    auto exact = read();
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ((*exact)->packet.size(), 65'535u);
    queue_home(PacketBytes(65'536, 0x45), current);
    EXPECT_EQ(error_text(read()), "IP packet rejected: Home stack produced 65536 bytes above packet buffer 65535");

    limits.buffer_capacity = 40;
    // 20 bytes of data + 28 bytes of headers = 48, above the buffer of 40. This time the error
    // names the userspace stack as the source.
    emit_from_stack("10.77.0.2", 20);
    EXPECT_EQ(error_text(read()), "IP packet rejected: userspace stack produced 48 bytes above packet buffer 40");

    // Within the buffer but above the tunnel MTU: dropped, counted, and the
    // read goes on to the next packet.
    limits = GatewayDeviceReadLimits{kDevicePacketBuffer, 1500, hub};
    queue_home(PacketBytes(1501, 0x45), current);
    // 1473 bytes of data + 28 of headers = 1501, one byte too many, like the Home packet queued
    // before it.
    emit_from_stack("10.77.0.2", 1500 - 28 + 1);
    queue_home(packet_to("10.77.0.2"), current);
    auto next = read();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->packet, packet_to("10.77.0.2"));
    // 1472 + 28 = 1500 bytes: a packet of exactly the MTU is delivered.
    emit_from_stack("10.77.0.2", 1500 - 28);
    auto fitting = read();
    ASSERT_TRUE(fitting && *fitting);
    EXPECT_EQ((*fitting)->packet.size(), 1500u);
    // One drop from the Home queue and one from the stack. The count is checked after the second
    // read because the first returns a Home packet and may leave the stack's oversize one still
    // waiting.
    EXPECT_EQ(read_status_snapshot(*hub).packets_dropped, 2u);
}

// The ingress's source takes what is queued now in the waiting read's order
// and with its checks, and leaves an end to the waiting read.
TEST_F(GatewayDeviceRead, SourceTakesQueuedPacketsWithoutWaitingInTheSameOrderAndChecks) {
    const HomeAuthorization current = authorization_for(1);
    const HomeAuthorization retired = authorization_for(2);
    register_forwarder(current);
    auto source = gateway_packet_source(parts.gateway, limits);
    // The outer optional says whether anything was there to take, the inner result whether it was
    // a packet or an error. With nothing queued the call returns empty at once.
    EXPECT_FALSE(source->try_next_packet());

    emit_from_stack("10.77.0.9");
    queue_home(packet_to("10.77.0.5"), retired);
    queue_home(PacketBytes(1501, 0x45), current);
    queue_home(packet_to("10.77.0.2"), current);
    // One call passes over the retired item and the 1501-byte one and returns the first good Home
    // packet, although the stack's packet was emitted before all of them.
    auto home = source->try_next_packet();
    ASSERT_TRUE(home && *home);
    EXPECT_EQ((*home)->packet, packet_to("10.77.0.2"));
    ASSERT_TRUE((*home)->authorization);
    EXPECT_EQ((*home)->authorization->shared(), current.shared());
    auto own = source->try_next_packet();
    ASSERT_TRUE(own && *own);
    EXPECT_EQ(std::vector<std::uint8_t>((*own)->packet.begin() + 16, (*own)->packet.begin() + 20),
              (std::vector<std::uint8_t>{10, 77, 0, 9}));
    EXPECT_FALSE((*own)->authorization);
    EXPECT_FALSE(source->try_next_packet());
    // Only the packet above the MTU counts; the retired forwarder's does not.
    EXPECT_EQ(read_status_snapshot(*hub).packets_dropped, 1u);

    auto small = gateway_packet_source(parts.gateway, GatewayDeviceReadLimits{40, 1500, hub});
    emit_from_stack("10.77.0.2", 20);
    auto oversize = small->try_next_packet();
    // Something was taken, so the outer optional is set, but it holds the error: 20 + 28 = 48
    // bytes against this source's buffer of 40.
    ASSERT_TRUE(oversize && !*oversize);
    EXPECT_EQ(errors::to_string(oversize->error()),
              "IP packet rejected: userspace stack produced 48 bytes above packet buffer 40");

    // Once the Home forwarding context is cancelled its queue is left to
    // the waiting read.
    queue_home(packet_to("10.77.0.2"), current);
    parts.home_token.cancel();
    // A current forwarder's packet is queued, yet the source reports nothing to take rather than
    // an error; the error for this end comes from the waiting read.
    EXPECT_FALSE(source->try_next_packet());
}

// Goes through the ends in order of reach: the caller's token, which gives a result without a
// packet, then the Home token and the gateway's token, which give errors. The cancellations of the
// parts are not undone, so they have to come last.
TEST_F(GatewayDeviceRead, HowAReadEnds) {
    const HomeAuthorization current = authorization_for(1);
    register_forwarder(current);

    // The caller's token ends a read that has nothing to take, bound or
    // not.
    rt::CancellationToken caller;
    // Cancelled before the read starts, so the result does not depend on timing.
    caller.cancel();
    for (const auto& binding :
         {std::optional<GatewayHomeBinding>(), std::optional(GatewayHomeBinding{current, kLease})}) {
        auto got = read(binding, caller);
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got);
    }
    // The reads cancelled above leave the gateway usable: a read with its own token still takes a
    // packet.
    queue_home(packet_to("10.77.0.2"), current);
    auto taken = read();
    ASSERT_TRUE(taken && *taken);

    // A bound reader waiting on the gateway stack ends with the gateway.
    // The Home forwarding token ends an unbound reader waiting for a Home
    // item.
    {
        // Both reads run as tasks at the same time, because each would block the test if it were
        // run directly with nothing to take.
        auto bound =
            runtime.spawn(read_gateway_device_packet(parts.gateway, limits, {}, GatewayHomeBinding{current, kLease}));
        auto unbound = runtime.spawn(read_gateway_device_packet(parts.gateway, limits, {}, std::nullopt));
        // Cancelled while the gateway's token is still live, so the unbound read's end can only
        // come from the Home side.
        parts.home_token.cancel();
        auto home_ended = runtime.block_on(unbound.join());
        ASSERT_TRUE(home_ended && *home_ended);
        EXPECT_EQ(error_text(**home_ended), "service state error: Home forwarder was cancelled");
        parts.token.cancel();
        auto gateway_ended = runtime.block_on(bound.join());
        ASSERT_TRUE(gateway_ended && *gateway_ended);
        // The text names the gateway, which shows that the earlier Home cancellation did not end
        // the bound read.
        EXPECT_EQ(error_text(**gateway_ended), "service state error: userspace gateway cancelled");
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
