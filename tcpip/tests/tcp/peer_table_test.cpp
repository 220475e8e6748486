/*
 * Drives the peer table directly, with no driver or sockets running, so slot accounting is set by
 * hand. Each client address gets one table slot and a delivery group in a separate slab. A slot is
 * addressed by index and generation together, and removal succeeds only when both match and the
 * slot holds no resources.
 */
#include "tcpip/tcp/peer_table.hpp"

#include "tcpip/socket/tcp/delivery/group_report.hpp"

#include "platform/logging/test_sink.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::tcp {
namespace {

using ip_wire::IpAddress;
using ip_wire::Ipv4Address;
using socket::tcp::delivery::DeliverySlab;
using stack_time::instant_at;

const IpAddress kAlice(Ipv4Address(198, 18, 0, 2));
const IpAddress kBob(Ipv4Address(198, 18, 0, 3));

TEST(TcpPeerTableTest, APeerKeepsItsSlotUntilRemovedAndThenComesBackWithANewGeneration) {
    platform::logging::TestSink sink;
    DeliverySlab slab;
    TcpPeerTable table(8);
    auto first = allocate_tcp_peer_slot(table, slab, kAlice, 65'536, instant_at(0));
    ASSERT_TRUE(first.has_value());
    // A repeated address finds its existing slot even at a later instant, with index and
    // generation unchanged.
    EXPECT_EQ(allocate_tcp_peer_slot(table, slab, kAlice, 65'536, instant_at(5)), first);
    auto bob = allocate_tcp_peer_slot(table, slab, kBob, 65'536, instant_at(5));
    ASSERT_TRUE(bob.has_value());
    EXPECT_NE(bob->first, first->first);
    // Three allocations made two groups, because the repeated one added none.
    EXPECT_EQ(slab.len(), 2u);

    // No snapshot yet: nothing to report.
    ASSERT_TRUE(remove_tcp_peer_slot(table, first->first, first->second).has_value());
    EXPECT_EQ(sink.count(socket::tcp::delivery::kDeliveryTarget, socket::tcp::delivery::kGroupStopped), 0u);
    EXPECT_EQ(table.find(*first), nullptr);
    ASSERT_TRUE(slab.remove_group(table.find(*bob)->group).has_value());

    auto again = allocate_tcp_peer_slot(table, slab, kAlice, 65'536, instant_at(9));
    ASSERT_TRUE(again.has_value());
    // The freed index is reused with its generation raised by one, so the old pair in `first`
    // can't reach the new occupant.
    EXPECT_EQ(again->first, first->first);
    EXPECT_EQ(again->second, first->second + 1);

    // With a snapshot the removal reports the group once.
    table.find(*again)->snapshot.emplace();
    ASSERT_TRUE(remove_tcp_peer_slot(table, again->first, again->second).has_value());
    // The sink counts from the start of the test, so 1 also shows that the earlier removal added
    // nothing.
    EXPECT_EQ(sink.count(socket::tcp::delivery::kDeliveryTarget, socket::tcp::delivery::kGroupStopped), 1u);
}

TEST(TcpPeerTableTest, BrokenBookkeepingEndsWithItsText) {
    DeliverySlab slab;
    TcpPeerTable table(1);
    auto alice = allocate_tcp_peer_slot(table, slab, kAlice, 65'536, instant_at(0));
    ASSERT_TRUE(alice.has_value());
    // The table's only slot is taken, so a second address gets an error and the first peer stays.
    auto full = allocate_tcp_peer_slot(table, slab, kBob, 65'536, instant_at(0));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().message(), "TCP delivery accounting failed: Capacity");

    const auto removal = [&](std::uint32_t index, std::uint64_t generation) {
        auto removed = remove_tcp_peer_slot(table, index, generation);
        return removed ? std::string("ok") : removed.error().message();
    };
    // Sockets and retained bytes are set one at a time, since either alone must block removal. A
    // refused removal leaves the slot in place.
    table.find(*alice)->sockets = 1;
    EXPECT_EQ(removal(alice->first, alice->second), "TCP peer removal retained resources");
    table.find(*alice)->sockets = 0;
    table.find(*alice)->retained = 10;
    EXPECT_EQ(removal(alice->first, alice->second), "TCP peer removal retained resources");
    table.find(*alice)->retained = 0;
    // This same pair is tried again after the removal, when it matches the raised generation and
    // fails for a different reason.
    EXPECT_EQ(removal(alice->first, alice->second + 1), "TCP peer removal lost slot generation");
    // Index 7 lies outside a table of one slot and gives an error like a stale generation.
    EXPECT_EQ(removal(7, alice->second), "TCP peer removal lost slot generation");
    EXPECT_EQ(removal(alice->first, alice->second), "ok");
    // Vacant now, under its new generation.
    EXPECT_EQ(removal(alice->first, alice->second + 1), "TCP peer removal lost budget");
}

}  // namespace
}  // namespace korvane::tcpip::tcp
