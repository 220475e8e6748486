// The stack's port on queues the test holds: the header check, the address
// filters, sorting by protocol, the slot's back-pressure, closed queues
// and the packets the stack emits.
#include "tcpip/stack/stack_port.hpp"

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

#include "support/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::tcpip {
namespace {

using namespace ip_wire;
using stack::FlushOutcome;
using stack::IpFilterChain;
using stack::StackPort;
using test::Bytes;
namespace runtime = platform::runtime;

const Ipv4Address kClient4{198, 18, 0, 2};
const Ipv4Address kServer4{203, 0, 113, 10};
const Ipv6Address kClient6{0xfd00, 5, 0, 0, 0, 0, 0, 2};
const Ipv6Address kServer6{0x2001, 0xdb8, 0, 0, 0, 0, 0, 10};
const Bytes kSegment(20, 0);

// A port whose queues the test reads: UDP, TCP and ICMP (sharing the TCP
// queue) as chosen, each of `capacity`.
struct Port {
    explicit Port(bool udp = true, bool tcp = true, bool icmp = true, std::size_t capacity = 8,
                  IpFilterChain filters = {stack::default_address_filter}) {
        auto [out_tx, out_rx] = runtime::mpsc::channel<Bytes>(8);
        outbound.emplace(std::move(out_tx));
        stack::PortSenders senders;
        if (udp) {
            auto [tx, rx] = runtime::mpsc::channel<Bytes>(capacity);
            senders.udp.emplace(std::move(tx));
            udp_queue.emplace(std::move(rx));
        }
        if (tcp) {
            auto [tx, rx] = runtime::mpsc::channel<Bytes>(capacity);
            senders.tcp.emplace(std::move(tx));
            if (icmp) senders.icmp.emplace(*senders.tcp);
            tcp_queue.emplace(std::move(rx));
        }
        port.emplace(std::move(senders), std::move(filters), std::move(out_rx));
    }

    // Send and flush; the flush's outcome.
    std::expected<FlushOutcome, stack::StackIoError> put(Bytes packet) {
        if (auto sent = port->port_start_send(std::move(packet)); !sent) return std::unexpected(sent.error());
        return port->port_flush();
    }

    std::optional<runtime::mpsc::Sender<Bytes>> outbound;
    std::optional<runtime::mpsc::Receiver<Bytes>> udp_queue;
    std::optional<runtime::mpsc::Receiver<Bytes>> tcp_queue;
    std::optional<StackPort> port;
};

Bytes tcp4(const Ipv4Address& src, const Ipv4Address& dst) {
    return test::ip_packet(src, dst, IpProtocol::Tcp, kSegment);
}

TEST(StackPort, TheHeaderCheckRefusesShortAndUnknownPacketsAndThePortStaysUsable) {
    Bytes ipv4_short_total = tcp4(kClient4, kServer4);
    ipv4_short_total[3] += 1;  // total length one past the buffer
    Bytes ipv4_long_buffer = tcp4(kClient4, kServer4);
    ipv4_long_buffer.push_back(0xee);
    Bytes ipv6_bare = test::ip_packet(kClient6, kServer6, IpProtocol::Tcp, {});
    Bytes ipv6_short = ipv6_bare;
    ipv6_short.pop_back();
    Bytes version5 = tcp4(kClient4, kServer4);
    version5[0] = 0x55;
    Bytes ihl_past_buffer = Bytes{0x4f, 0, 0, 20};
    ihl_past_buffer.resize(20);

    struct Case {
        std::string name;
        Bytes packet;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"IPv6 of 39 bytes", ipv6_short, false},
        {"IPv6 of 40 bytes, payload 0", ipv6_bare, true},
        {"IPv4 total length past the buffer", ipv4_short_total, false},
        {"IPv4 buffer past the total length", ipv4_long_buffer, true},
        {"IPv4 header length past the buffer", ihl_past_buffer, false},
        {"version 5", version5, false},
    };
    Port p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = p.port->port_start_send(c.packet);
        ASSERT_EQ(sent.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(sent.error().kind(), stack_error::StackIoErrorKind::InvalidInput);
            EXPECT_EQ(sent.error().message(), "invalid IP packet: wire::Error");
            EXPECT_TRUE(p.port->slot_empty());
            continue;
        }
        ASSERT_EQ(p.port->port_flush(), FlushOutcome::Done);
        // The packet moves on whole, extra bytes included.
        EXPECT_EQ(p.tcp_queue->try_receive(), c.packet);
    }
    // An empty packet is accepted and goes nowhere.
    EXPECT_TRUE(p.port->port_start_send({}).has_value());
    EXPECT_TRUE(p.port->slot_empty());
}

TEST(StackPort, TheDefaultFilterDropsPacketsWithANonUnicastEndAsAccepted) {
    platform::logging::TestSink sink;
    struct Case {
        IpAddress src;
        IpAddress dst;
        bool passes;
    };
    const std::vector<Case> cases = {
        {kClient4, Ipv4Address(224, 0, 0, 251), false},
        {kClient6, Ipv6Address(0xff02, 0, 0, 0, 0, 0, 0, 0xfb), false},
        {Ipv4Address(0, 0, 0, 0), kServer4, false},
        {kClient4, Ipv4Address(255, 255, 255, 255), false},
        {Ipv6Address{}, kServer6, false},
        {kClient4, Ipv4Address(240, 0, 0, 1), true},
        {kClient6, kServer6, true},
    };
    Port p;
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.src) + " -> " + to_string(c.dst));
        ASSERT_EQ(p.put(test::ip_packet(c.src, c.dst, IpProtocol::Udp, Bytes(8, 0))), FlushOutcome::Done);
        EXPECT_EQ(p.udp_queue->try_receive().has_value(), c.passes);
    }
    EXPECT_EQ(sink.count(stack::kStackTarget, "IP packet 224.0.0.251 -> 198.18.0.2 (allowed? false) throwing away"),
              0u);
    EXPECT_EQ(sink.count(stack::kStackTarget, "IP packet 198.18.0.2 -> 224.0.0.251 (allowed? false) throwing away"),
              1u);
    EXPECT_EQ(sink.count(stack::kStackTarget, "IP packet 0.0.0.0 -> 203.0.113.10 (allowed? false) throwing away"), 1u);
}

TEST(StackPort, FiltersRunInOrderAndTheFirstRefusalEndsTheChain) {
    std::vector<std::string> asked;
    IpFilterChain chain = {
        [&](const IpAddress&, const IpAddress&) {
            asked.push_back("first");
            return true;
        },
        [&](const IpAddress& src, const IpAddress&) {
            asked.push_back("second");
            return src != IpAddress(kClient4);
        },
        [&](const IpAddress&, const IpAddress&) {
            asked.push_back("third");
            return true;
        },
    };
    Port p(true, true, true, 8, std::move(chain));
    ASSERT_EQ(p.put(tcp4(kClient4, kServer4)), FlushOutcome::Done);
    EXPECT_FALSE(p.tcp_queue->try_receive().has_value());
    EXPECT_EQ(asked, (std::vector<std::string>{"first", "second"}));
    asked.clear();
    ASSERT_EQ(p.put(tcp4(Ipv4Address(198, 18, 0, 3), kServer4)), FlushOutcome::Done);
    EXPECT_TRUE(p.tcp_queue->try_receive().has_value());
    EXPECT_EQ(asked, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(StackPort, ProtocolsTheStackDoesNotCarryAreIgnoredByTheirDebugName) {
    platform::logging::TestSink sink;
    // A hop-by-hop header with a TCP segment behind it still counts as
    // hop-by-hop: extension headers are not walked.
    Bytes hop_by_hop = {6, 0, 0, 0, 0, 0, 0, 0};
    hop_by_hop.insert(hop_by_hop.end(), kSegment.begin(), kSegment.end());
    struct Case {
        Bytes packet;
        std::string message;
    };
    const std::vector<Case> cases = {
        {test::ip_packet(kClient6, kServer6, IpProtocol::HopByHop, hop_by_hop),
         "tun IP packet ignored (protocol: HopByHop)"},
        {test::ip_packet(kClient4, kServer4, IpProtocol::Igmp, Bytes(8, 0)), "tun IP packet ignored (protocol: Igmp)"},
        {test::ip_packet(kClient6, kServer6, IpProtocol::Ipv6Frag, Bytes(8, 0)),
         "tun IP packet ignored (protocol: Ipv6Frag)"},
        {test::ip_packet(kClient4, kServer4, ip_protocol_from_number(253), Bytes(8, 0)),
         "tun IP packet ignored (protocol: Unknown(253))"},
    };
    Port p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_TRUE(p.port->port_start_send(c.packet).has_value());
        EXPECT_TRUE(p.port->slot_empty());
        EXPECT_EQ(sink.count(stack::kStackTarget, c.message), 1u);
    }
    EXPECT_EQ(p.tcp_queue->size() + p.udp_queue->size(), 0u);
}

TEST(StackPort, IcmpSharesTheTcpQueueAndSwitchedOffProtocolsAreDroppedAtFlush) {
    const Bytes ping = test::icmpv4_packet(kClient4, kServer4, Icmpv4Repr{Icmpv4Repr::EchoRequest{1, 1, {}}});
    const Bytes udp = test::udp_packet({kClient4, 5000}, {kServer4, 53}, Bytes{1});
    {
        Port p(true, true, true);
        ASSERT_EQ(p.put(ping), FlushOutcome::Done);
        EXPECT_EQ(p.tcp_queue->try_receive(), ping);
    }
    {
        // TCP on, ICMP and UDP off: both are dropped without an error.
        Port p(false, true, false);
        ASSERT_EQ(p.put(ping), FlushOutcome::Done);
        ASSERT_EQ(p.put(udp), FlushOutcome::Done);
        EXPECT_TRUE(p.port->slot_empty());
        EXPECT_EQ(p.tcp_queue->size(), 0u);
    }
}

TEST(StackPort, AFullQueueKeepsThePacketInTheSlotUntilThereIsRoom) {
    Port p(true, true, true, 1);
    const Bytes first = tcp4(kClient4, kServer4);
    const Bytes second = tcp4(Ipv4Address(198, 18, 0, 3), kServer4);
    const Bytes third = tcp4(Ipv4Address(198, 18, 0, 4), kServer4);
    ASSERT_EQ(p.put(first), FlushOutcome::Done);
    ASSERT_EQ(p.put(second), FlushOutcome::Pending);
    EXPECT_FALSE(p.port->slot_empty());
    EXPECT_EQ(p.port->port_flush(), FlushOutcome::Pending);

    // The owner's loop: it waits for the port to be ready before the next
    // packet, so nothing else gets in while `second` waits.
    runtime::Runtime rt(runtime::Runtime::current_thread());
    bool sent_third = false;
    auto owner = rt.spawn([](StackPort& port, Bytes packet, bool& done) -> runtime::Task<void> {
        auto ready = co_await port.ready();
        EXPECT_TRUE(ready.has_value());
        EXPECT_TRUE(port.port_start_send(std::move(packet)).has_value());
        done = true;
    }(*p.port, third, sent_third));
    rt.run_until_idle();
    EXPECT_FALSE(sent_third);

    EXPECT_EQ(p.tcp_queue->try_receive(), first);
    rt.run_until_idle();
    EXPECT_TRUE(sent_third);
    EXPECT_EQ(p.tcp_queue->try_receive(), second);
    ASSERT_EQ(p.port->port_flush(), FlushOutcome::Done);
    EXPECT_EQ(p.tcp_queue->try_receive(), third);
}

TEST(StackPort, AClosedQueueReportsChannelIsClosedAndDropsThePacket) {
    Port p;
    p.tcp_queue.reset();
    const auto flushed = p.put(tcp4(kClient4, kServer4));
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().kind(), stack_error::StackIoErrorKind::BrokenPipe);
    EXPECT_EQ(flushed.error().message(), "channel is closed");
    EXPECT_TRUE(p.port->slot_empty());
}

TEST(StackPort, NextGivesTheEmittedPacketsInOrderThenTheEnd) {
    Port p;
    EXPECT_EQ(p.port->port_poll_next().error(), runtime::TryRecvError::empty);
    ASSERT_TRUE(p.outbound->try_send(Bytes{1}).has_value());
    ASSERT_TRUE(p.outbound->try_send(Bytes{2}).has_value());
    p.outbound.reset();
    EXPECT_EQ(p.port->port_poll_next(), Bytes{1});
    runtime::Runtime rt(runtime::Runtime::current_thread());
    const auto second = rt.block_on(p.port->next());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, std::optional<Bytes>(Bytes{2}));
    const auto end = rt.block_on(p.port->next());
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace korvane::tcpip
