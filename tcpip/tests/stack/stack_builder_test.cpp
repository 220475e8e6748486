// The stack's settings and builder: the defaults, the build's error table
// and which handles each protocol switch yields, the filter chain and the
// pool lease a build takes, and the effective socket limit.
#include "tcpip/stack/stack_builder.hpp"
#include "tcpip/tcp/packet_input/tcp_admission.hpp"

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tcpip {
namespace {

using namespace ip_wire;
using stack::StackSettings;
using test::Bytes;
namespace runtime = platform::runtime;
namespace pool = tcp::socket_pool;

const Ipv4Address kClient(198, 18, 0, 2);
const Ipv4Address kService(203, 0, 113, 10);

TEST(StackSettings, TheDefaultsAreTheStacksOwn) {
    const StackSettings s = stack::default_stack_settings();
    EXPECT_EQ(s.stack_queue_capacity, 1024u);
    EXPECT_EQ(s.udp_queue_capacity, 512u);
    EXPECT_EQ(s.tcp_queue_capacity, 512u);
    EXPECT_EQ(s.tcp_socket_limit, 512u);
    EXPECT_EQ(s.mtu, 1504u);
    EXPECT_EQ(s.tcp_socket_rx_buffer, 20u * 16'383u);
    EXPECT_EQ(s.tcp_socket_tx_buffer, 327'660u);
    EXPECT_FALSE(s.tcp_stream_buffers.has_value());
    EXPECT_FALSE(s.tcp_pool_lease.has_value());
    EXPECT_FALSE(s.udp_enabled || s.tcp_enabled || s.icmp_enabled);
    ASSERT_EQ(s.ip_filters.size(), 1u);
    EXPECT_FALSE(s.ip_filters[0](IpAddress(kClient), IpAddress(Ipv4Address(224, 0, 0, 251))));
    EXPECT_TRUE(s.ip_filters[0](IpAddress(kClient), IpAddress(kService)));
}

TEST(StackBuilder, RefusesSettingsItCannotBuild) {
    struct Case {
        std::string name;
        std::function<void(StackSettings&)> change;
        std::optional<std::string> error;
    };
    const auto zero_stream = [](StackSettings& s) { s.tcp_stream_buffers = stack::TcpStreamBuffers{0, 32'768}; };
    const std::vector<Case> cases = {
        {"socket limit 2^61 - 1", [](StackSettings& s) { s.tcp_socket_limit = (std::uint64_t{1} << 61) - 1; },
         std::nullopt},
        {"socket limit 2^61 without TCP", [](StackSettings& s) { s.tcp_socket_limit = std::uint64_t{1} << 61; },
         "TCP socket limit exceeds semaphore capacity"},
        {"ICMP without TCP",
         [](StackSettings& s) {
             s.udp_enabled = true;
             s.icmp_enabled = true;
         },
         "ICMP requires TCP"},
        {"zero stream buffer with TCP",
         [&](StackSettings& s) {
             zero_stream(s);
             s.tcp_enabled = true;
         },
         "TCP buffer capacity must be nonzero and addressable"},
        {"zero stream buffer without TCP", zero_stream, std::nullopt},
        {"zero socket receive buffer",
         [](StackSettings& s) {
             s.tcp_socket_rx_buffer = 0;
             s.tcp_enabled = true;
         },
         "TCP buffer capacity must be nonzero and addressable"},
        {"zero socket send buffer",
         [](StackSettings& s) {
             s.tcp_socket_tx_buffer = 0;
             s.tcp_enabled = true;
         },
         "TCP buffer capacity must be nonzero and addressable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StackSettings settings = stack::default_stack_settings();
        c.change(settings);
        const auto built = stack::build_user_space_stack(std::move(settings));
        ASSERT_EQ(built.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(built.error().kind(), stack_error::StackIoErrorKind::InvalidInput);
            EXPECT_EQ(built.error().message(), *c.error);
        }
    }
}

TEST(StackBuilder, EachSwitchYieldsItsHandlesAndAStackWithoutProtocolsDropsEverything) {
    for (const bool udp : {false, true}) {
        for (const bool tcp : {false, true}) {
            StackSettings settings = stack::default_stack_settings();
            settings.udp_enabled = udp;
            settings.tcp_enabled = tcp;
            auto built = stack::build_user_space_stack(std::move(settings));
            ASSERT_TRUE(built.has_value());
            EXPECT_EQ(built->udp_socket.has_value(), udp);
            EXPECT_EQ(built->tcp_runner.has_value(), tcp);
            EXPECT_EQ(built->tcp_listener.has_value(), tcp);
        }
    }
    auto bare = stack::build_user_space_stack(stack::default_stack_settings());
    ASSERT_TRUE(bare.has_value());
    TcpRepr syn;
    syn.src_port = 40000;
    syn.dst_port = 80;
    syn.control = SegmentControl::Syn;
    for (const Bytes& packet :
         {test::tcp_packet(kClient, kService, syn), test::udp_packet({kClient, 5000}, {kService, 53}, Bytes{1}),
          test::icmpv4_packet(kClient, kService, Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 1, {}}})}) {
        ASSERT_TRUE(bare->port.port_start_send(packet).has_value());
        EXPECT_EQ(bare->port.port_flush(), stack::FlushOutcome::Done);
    }
    // Nothing produces output: the outbound queue has ended.
    EXPECT_EQ(bare->port.port_poll_next().error(), runtime::TryRecvError::closed);
}

TEST(StackBuilder, TheReplacedFilterChainIsTheOneThePortApplies) {
    StackSettings settings = stack::default_stack_settings();
    settings.udp_enabled = true;
    settings = stack::replace_stack_filter(std::move(settings),
                                           {[](const IpAddress&, const IpAddress& dst) { return dst.is_multicast(); }});
    auto built = stack::build_user_space_stack(std::move(settings));
    ASSERT_TRUE(built.has_value());
    for (const Ipv4Address dst : {Ipv4Address(224, 0, 0, 251), kService}) {
        ASSERT_TRUE(built->port.port_start_send(test::udp_packet({kClient, 5353}, {dst, 5353}, Bytes{1})).has_value());
        ASSERT_EQ(built->port.port_flush(), stack::FlushOutcome::Done);
    }
    auto& receiver = built->udp_socket->receiver;
    const auto first = receiver.try_receive_stack_datagram();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->destination.address, IpAddress(Ipv4Address(224, 0, 0, 251)));
    EXPECT_FALSE(receiver.try_receive_stack_datagram().has_value());
}

// A lease's cap lowers the socket limit, so a stack at it is refused as
// SocketLifetime before the pool is asked; the runner holds the lease until
// it is dropped.
TEST(StackBuilder, ALeaseCapsTheSocketLimitAndIsHeldByTheRunner) {
    auto made = pool::new_tcp_socket_pool(512, 16, 1, 2);
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<pool::TcpSocketPool> shared = *made;
    auto lease = pool::acquire_tcp_pool_lease(shared);
    ASSERT_TRUE(lease.has_value());
    StackSettings settings = stack::attach_tcp_pool_lease(stack::default_stack_settings(), std::move(*lease));
    EXPECT_EQ(settings.tcp_socket_limit, 2u);
    // The build lowers a larger limit to the cap again.
    settings.tcp_socket_limit = 512;
    settings.tcp_enabled = true;
    auto made_stack = stack::build_user_space_stack(std::move(settings));
    ASSERT_TRUE(made_stack.has_value());
    std::optional<stack::StackBuild> built(std::move(*made_stack));
    EXPECT_EQ(shared->active_leases(), 1u);

    platform::logging::TestSink sink;
    runtime::Runtime rt(runtime::Runtime::current_thread());
    auto runner = rt.spawn(std::move(*built->tcp_runner));
    built->tcp_runner.reset();
    for (std::uint16_t port = 1; port <= 3; ++port) {
        TcpRepr syn;
        syn.src_port = port;
        syn.dst_port = 80;
        syn.control = SegmentControl::Syn;
        ASSERT_TRUE(built->port.port_start_send(test::tcp_packet(kClient, kService, syn)).has_value());
        ASSERT_EQ(built->port.port_flush(), stack::FlushOutcome::Done);
        rt.run_until_idle();
    }
    bool refused = false;
    for (const auto& event : sink.events()) {
        if (event.message == tcp::packet_input::kAdmissionExhausted) {
            refused = event.field("admission_queue") == "SocketLifetime" && event.field("capacity") == "2";
        }
    }
    EXPECT_TRUE(refused);

    runner.abort();
    rt.run_until_idle();
    built.reset();
    rt.run_until_idle();
    EXPECT_EQ(shared->active_leases(), 0u);
}

}  // namespace
}  // namespace korvane::tcpip
