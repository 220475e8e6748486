// The gateway's packet pumps over a real gateway stack: client packets
// written in (the stack's UDP socket shows what entered), multicast-DNS
// queries diverted to the bridge's queue, the stack's and the bridge's
// output read back, and the stack task's end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/userspace_gateway/stack_pumps/stack_pumps.hpp"
#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/dns_messages.hpp"
#include "support/mdns_query_packets.hpp"
#include "support/tunnel_packets.hpp"
#include "support/userspace_gateway_parts.hpp"

namespace korvane::mesh_vpn::userspace_gateway {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using test_support::PacketBytes;

PacketBytes mdns_query() {
    const auto payload = test_support::dns::query(7, "printer.local", 1);
    return test_support::mdns_query_packet_v4("10.77.0.2", 5353, payload);
}

// A datagram from the client to a home address, port 9000.
PacketBytes client_datagram(std::size_t data_bytes = 4) {
    return test_support::ipv4_packet("10.77.0.2", "192.0.2.10", 17,
                                     test_support::udp_datagram(40000, 9000, data_bytes));
}

std::string error_text(const std::expected<void, ServiceError>& result) {
    return result ? std::string("ok") : errors::to_string(result.error());
}

class GatewayStackPumps : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "gateway-pumps-test")};
    test_support::UserspaceGatewayParts parts = test_support::make_userspace_gateway_parts();

    std::expected<void, ServiceError> write(const PacketBytes& packet) {
        auto done = runtime.block_on(write_gateway_packet(*parts.gateway, packet));
        EXPECT_TRUE(done);
        if (!done) return std::unexpected(ServiceError{ServiceError::State{"join failed"}});
        std::expected<void, ServiceError> result = *done;
        return result;
    }
    // The datagrams that reached the stack's UDP socket so far.
    std::size_t datagrams_in_stack() {
        std::size_t n = 0;
        while (parts.udp->receiver.try_receive_stack_datagram())
            ++n;
        return n;
    }
};

TEST_F(GatewayStackPumps, MulticastDnsQueryWaitsForRoomInTheBridgeQueue) {
    const PacketBytes query = mdns_query();
    for (std::size_t i = 0; i < kMdnsQueuePackets; ++i)
        ASSERT_EQ(error_text(write(query)), "ok");
    ASSERT_EQ(parts.mdns_queries->size(), kMdnsQueuePackets);

    // The 513th waits for the bridge, neither dropped nor failed.
    auto waiting = runtime.spawn(write_gateway_packet(*parts.gateway, query));
    auto taken = runtime.block_on(parts.mdns_queries->receive());
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, query);
    auto done = runtime.block_on(waiting.join());
    ASSERT_TRUE(done && *done && **done);
    EXPECT_EQ(parts.mdns_queries->size(), kMdnsQueuePackets);
    // None of them went into the stack.
    EXPECT_EQ(datagrams_in_stack(), 0u);
}

TEST_F(GatewayStackPumps, EndedBridgeFailsQueriesWhileOtherPacketsStillEnterTheStack) {
    parts.mdns_queries.reset();
    EXPECT_EQ(error_text(write(mdns_query())), "service state error: userspace gateway mDNS queue closed");
    EXPECT_EQ(error_text(write(client_datagram())), "ok");
    auto datagram = runtime.block_on(parts.udp->receiver.receive_stack_datagram());
    ASSERT_TRUE(datagram && *datagram);
    EXPECT_EQ((*datagram)->destination.port, 9000);
    EXPECT_EQ((*datagram)->payload.size(), 4u);
}

TEST_F(GatewayStackPumps, RefusedPacketFailsWithTheStackPortsOwnText) {
    PacketBytes long_length = client_datagram();
    long_length[3] = 200;
    PacketBytes short_header = client_datagram();
    short_header[0] = 0x44;
    PacketBytes truncated = client_datagram();
    truncated.resize(12);
    struct Case {
        const char* name;
        PacketBytes packet;
    };
    const std::vector<Case> cases = {
        {"truncated header", truncated},
        {"declared length past the end", long_length},
        {"header length below 20", short_header},
        {"unknown version", PacketBytes{0x50, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 77, 0, 2, 192, 0, 2, 10}},
    };
    for (const Case& c : cases) {
        // The same bytes refused by a port of its own give the text that
        // must follow the gateway's prefix.
        auto other = test_support::make_userspace_gateway_parts();
        auto refused = other.gateway->ingress.port->port_start_send(c.packet);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(error_text(write(c.packet)),
                  "service state error: userspace stack ingress failed: " + refused.error().message())
            << c.name;
    }
    // A refused packet costs only itself.
    EXPECT_EQ(error_text(write(client_datagram())), "ok");
    EXPECT_EQ(datagrams_in_stack(), 1u);
}

TEST_F(GatewayStackPumps, ClientPacketWaitsForRoomInTheStacksQueueAndArrivesLast) {
    constexpr std::size_t kQueued = 512;  // the gateway stack's UDP queue
    for (std::size_t i = 0; i < kQueued; ++i)
        ASSERT_EQ(error_text(write(client_datagram())), "ok") << i;

    // The next one waits in the port's slot, neither dropped nor failed,
    // and goes in as soon as a place frees up.
    const PacketBytes last = client_datagram(9);
    auto waiting = runtime.spawn(write_gateway_packet(*parts.gateway, last));
    auto first = runtime.block_on(parts.udp->receiver.receive_stack_datagram());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->payload.size(), 4u);
    auto done = runtime.block_on(waiting.join());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(error_text(**done), "ok");
    std::vector<std::size_t> sizes;
    while (auto datagram = parts.udp->receiver.try_receive_stack_datagram())
        sizes.push_back(datagram->payload.size());
    ASSERT_EQ(sizes.size(), kQueued);
    EXPECT_EQ(sizes.back(), 9u);
}

TEST_F(GatewayStackPumps, CancelledWhileWaitingForTheIngressLockTheWriteNeverReachesTheStack) {
    // Another writer holds the lock.
    auto acquired = runtime.block_on(parts.gateway->ingress.lock.acquire());
    ASSERT_TRUE(acquired && *acquired);
    std::optional<rt::SemaphorePermit> held(std::move(**acquired));
    const PacketBytes packet = client_datagram();
    auto waiting = runtime.spawn(write_gateway_packet(*parts.gateway, packet));
    parts.token.cancel();
    auto done = runtime.block_on(waiting.join());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(error_text(**done), "service state error: userspace gateway cancelled");
    held.reset();
    EXPECT_EQ(datagrams_in_stack(), 0u);
    // Every later packet is refused before any wait, a query as well.
    EXPECT_EQ(error_text(write(client_datagram())), "service state error: userspace gateway cancelled");
    EXPECT_EQ(error_text(write(mdns_query())), "service state error: userspace gateway cancelled");
}

TEST_F(GatewayStackPumps, HomeClientPacketEntersOnlyBeforeItsAuthorizationDeadline) {
    struct Case {
        const char* name;
        std::chrono::seconds elapsed;
        bool enters;
    };
    for (const Case& c : {Case{"within the deadline", 59s, true}, Case{"after the deadline", 61s, false}}) {
        auto clock = rt::ManualClock::create();
        admission::home_authorization::HomeLeaseRecord record;
        record.home_session_id.fill(3);
        auto authorization =
            admission::home_authorization::create_active_home_authorization(clock, record, {clock->now() + 1h, {}});
        clock->advance(c.elapsed);
        const PacketBytes packet = client_datagram();
        auto done = runtime.block_on(ingest_client_packet(*parts.gateway, authorization, packet));
        ASSERT_TRUE(done) << c.name;
        if (c.enters) {
            EXPECT_TRUE(*done) << c.name;
            EXPECT_EQ(datagrams_in_stack(), 1u) << c.name;
        } else {
            ASSERT_FALSE(*done) << c.name;
            EXPECT_TRUE(done->error().is<ServiceError::HomeReadmissionRequired>()) << c.name;
            EXPECT_EQ(datagrams_in_stack(), 0u) << c.name;
        }
    }
}

TEST_F(GatewayStackPumps, EgressGivesBridgeRepliesAndGoesOnWithTheStackOnceTheBridgeEnds) {
    const PacketBytes reply = mdns_query();
    ASSERT_TRUE(parts.mdns_replies->try_send(reply));
    auto first = runtime.block_on(pump_stack_egress(*parts.gateway));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, reply);

    // The bridge ends while the egress waits; the next stack packet comes.
    auto waiting = runtime.spawn(pump_stack_egress(*parts.gateway));
    parts.mdns_replies.reset();
    const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5};
    auto ready = runtime.block_on(parts.udp->sender.ready());
    ASSERT_TRUE(ready && *ready);
    ASSERT_TRUE(parts.udp->sender.send_udp_datagram_to_stack(payload,
                                                             {tcpip::ip_wire::Ipv4Address(192, 0, 2, 10), 9000},
                                                             {tcpip::ip_wire::Ipv4Address(10, 77, 0, 2), 40000}));
    auto second = runtime.block_on(waiting.join());
    ASSERT_TRUE(second && *second && **second);
    const auto& packet = ***second;
    ASSERT_EQ(packet.size(), 20u + 8u + payload.size());
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 16, packet.begin() + 20),
              (std::vector<std::uint8_t>{10, 77, 0, 2}));

    parts.token.cancel();
    auto cancelled = runtime.block_on(pump_stack_egress(*parts.gateway));
    ASSERT_TRUE(cancelled && !*cancelled);
    EXPECT_EQ(errors::to_string(cancelled->error()), "service state error: userspace gateway cancelled");
}

rt::Task<std::expected<void, tcpip::stack::StackIoError>> runner_ending(
    std::optional<tcpip::stack::StackIoError> error) {
    if (error) co_return std::unexpected(*error);
    co_return std::expected<void, tcpip::stack::StackIoError>{};
}

rt::Task<std::expected<void, tcpip::stack::StackIoError>> runner_never_ending() {
    rt::Notify never;
    co_await never.notified();
    co_return std::expected<void, tcpip::stack::StackIoError>{};
}

TEST_F(GatewayStackPumps, StackTaskEndsTheGatewayRunWhenTheRunnerStopsFirst) {
    struct Case {
        const char* name;
        std::optional<tcpip::stack::StackIoError> error;
        std::size_t error_events;
        std::string run_end;
    };
    const std::vector<Case> cases = {
        {"runner failed", tcpip::stack::StackIoError::other("interface queue closed"), 1,
         "service state error: userspace TCP/IP stack stopped: interface queue closed"},
        {"runner ended", std::nullopt, 0, "service state error: userspace TCP/IP stack stopped"},
    };
    for (const Case& c : cases) {
        platform::logging::TestSink logs;
        rt::CancellationToken shutdown;
        auto run_end = std::make_shared<GatewayRunEnd>(shutdown.child_token());
        ASSERT_TRUE(runtime.block_on(run_userspace_stack(runner_ending(c.error), shutdown, run_end))) << c.name;
        EXPECT_EQ(logs.count(kGatewayLogTarget, kStackStoppedEvent), c.error_events) << c.name;
        ASSERT_TRUE(run_end->error()) << c.name;
        EXPECT_EQ(errors::to_string(*run_end->error()), c.run_end) << c.name;
        EXPECT_TRUE(run_end->token().is_cancelled()) << c.name;
        EXPECT_FALSE(shutdown.is_cancelled()) << c.name;
    }

    // Shutdown first: the runner is dropped and nothing is reported.
    platform::logging::TestSink logs;
    rt::CancellationToken shutdown;
    auto run_end = std::make_shared<GatewayRunEnd>(shutdown.child_token());
    auto task = runtime.spawn(run_userspace_stack(runner_never_ending(), shutdown, run_end));
    shutdown.cancel();
    ASSERT_TRUE(runtime.block_on(task.join()));
    EXPECT_EQ(logs.count(kGatewayLogTarget, kStackStoppedEvent), 0u);
    EXPECT_FALSE(run_end->error());
}

}  // namespace
}  // namespace korvane::mesh_vpn::userspace_gateway
