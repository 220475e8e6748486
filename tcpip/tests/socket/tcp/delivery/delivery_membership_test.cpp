// A socket's membership driven by hand: the reservation and memory figures,
// how runs of bytes share records, what a retransmission does to the
// group, a full ring, joining and leaving, and a connection that starts
// while its group is idle.
#include "tcpip/socket/tcp/delivery/delivery_membership.hpp"

#include <gtest/gtest.h>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

using stack_time::instant_at;

SeqNumber seq(std::uint32_t value) {
    return SeqNumber::from_u32(value);
}

struct Member {
    explicit Member(std::uint64_t send_buffer = 327'660) {
        handle = *slab.create_group(send_buffer, instant_at(0));
        EXPECT_TRUE(membership.attach_socket(slab, handle, send_buffer));
    }
    DeliveryGroup& group() { return *slab.lookup(handle).value(); }

    DeliverySlab slab;
    GroupHandle handle;
    DeliveryMembership membership;
};

TEST(DeliveryMembership, ReservationAndMemoryFigures) {
    struct Row {
        std::uint64_t send_buffer;
        std::size_t records;
        std::uint64_t memory;
    };
    for (const Row& row :
         {Row{327'660, 9, 1'336}, Row{0, 2, 776}, Row{819'200, 19, 2'136}, Row{49'152, 3, 856}, Row{49'153, 4, 936}}) {
        EXPECT_EQ(records_reserved_for(row.send_buffer), row.records) << row.send_buffer;
        EXPECT_EQ(socket_memory_estimate(row.send_buffer), row.memory) << row.send_buffer;
    }
    Member m;
    EXPECT_EQ(m.membership.record_capacity(), 9u);
}

TEST(DeliveryMembership, RecordsAreSharedUpTo49151Bytes) {
    Member m;
    ASSERT_TRUE(m.membership.record_sent(m.slab, seq(1000), 30'000, instant_at(10)));
    ASSERT_TRUE(m.membership.record_sent(m.slab, seq(31'000), 30'000, instant_at(20)));
    ASSERT_EQ(m.membership.record_count(), 1u);
    EXPECT_EQ(m.membership.records()[0].bytes, 60'000u);
    // The shared record measures from its last send.
    EXPECT_EQ(m.membership.records()[0].sent_at, instant_at(20));
    ASSERT_TRUE(m.membership.record_sent(m.slab, seq(61'000), 30'000, instant_at(30)));
    EXPECT_EQ(m.membership.record_count(), 2u);

    // A record of exactly 49,151 bytes still takes more; one of 49,152 not.
    Member edge;
    ASSERT_TRUE(edge.membership.record_sent(edge.slab, seq(0), 49'151, instant_at(1)));
    ASSERT_TRUE(edge.membership.record_sent(edge.slab, seq(49'151), 1, instant_at(1)));
    EXPECT_EQ(edge.membership.record_count(), 1u);
    ASSERT_TRUE(edge.membership.record_sent(edge.slab, seq(49'152), 1, instant_at(1)));
    EXPECT_EQ(edge.membership.record_count(), 2u);

    // A partly acknowledged record takes no more bytes.
    Member partly;
    ASSERT_TRUE(partly.membership.record_sent(partly.slab, seq(1000), 30'000, instant_at(10)));
    ASSERT_TRUE(partly.membership.account_ack(partly.slab, seq(2000), seq(1000), 1000, instant_at(15)));
    ASSERT_TRUE(partly.membership.record_sent(partly.slab, seq(31'000), 30'000, instant_at(20)));
    EXPECT_EQ(partly.membership.record_count(), 2u);
    EXPECT_EQ(partly.group().counters.delivered_bytes, 1000u);
    EXPECT_EQ(partly.group().counters.original_outstanding_bytes, 59'000u);
    EXPECT_EQ(partly.membership.outstanding_bytes(), 59'000u);
}

TEST(DeliveryMembership, ARetransmissionEndsFillingAtOnce) {
    Member m;
    ASSERT_TRUE(m.membership.record_sent(m.slab, seq(1000), 3000, instant_at(10)));
    ASSERT_TRUE(m.group().filling);
    // The first 2,000 bytes again with 500 new ones.
    ASSERT_TRUE(m.membership.record_sent(m.slab, seq(2000), 2500, instant_at(20)));
    const DeliveryCounters& c = m.group().counters;
    EXPECT_FALSE(m.group().filling);
    EXPECT_EQ(c.retransmitted_payload_bytes, 2000u);
    EXPECT_EQ(c.unclassified_retransmitted_payload_bytes, 2000u);
    EXPECT_EQ(c.original_outstanding_bytes, 3500u);
    EXPECT_TRUE(m.membership.records()[0].retransmitted);
    EXPECT_EQ(m.membership.records()[0].bytes, 3500u);
}

TEST(DeliveryMembership, AFullRingGivesCapacity) {
    Member m(1);  // three records
    std::uint32_t at = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m.membership.record_sent(m.slab, seq(at), 49'152, instant_at(1)));
        at += 49'152;
    }
    EXPECT_EQ(m.membership.record_sent(m.slab, seq(at), 1, instant_at(1)), std::unexpected(TcpDeliveryError::Capacity));
}

TEST(DeliveryMembership, JoiningAndLeavingAreChecked) {
    Member m;
    EXPECT_EQ(m.membership.attach_socket(m.slab, m.handle, 1000), std::unexpected(TcpDeliveryError::Accounting));
    DeliveryMembership other;
    EXPECT_EQ(other.attach_socket(m.slab, GroupHandle{m.handle.index, m.handle.generation + 1}, 1000),
              std::unexpected(TcpDeliveryError::StaleGroup));

    // Demand moves the group's count; leaving gives it back.
    const DemandView view{true, 65'535, 500};
    ASSERT_TRUE(m.membership.update_demand_after_send(m.slab, view));
    EXPECT_EQ(m.group().demand_count, 1u);
    ASSERT_TRUE(m.membership.record_sent(m.slab, seq(0), 500, instant_at(1)));
    ASSERT_TRUE(m.membership.detach_socket(m.slab));
    EXPECT_EQ(m.group().demand_count, 0u);
    EXPECT_EQ(m.group().demand_epoch, 1u);
    EXPECT_EQ(m.group().counters.original_outstanding_bytes, 0u);
    // A group that lost count of a socket's demand is inconsistent.
    ASSERT_TRUE(m.membership.attach_socket(m.slab, m.handle, 1000));
    ASSERT_TRUE(m.membership.update_demand_after_send(m.slab, view));
    m.group().demand_count = 0;
    EXPECT_EQ(m.membership.detach_socket(m.slab), std::unexpected(TcpDeliveryError::Accounting));
}

TEST(DeliveryMembership, AConnectionStartedWhileTheGroupIsIdleEndsAHold) {
    Member m;
    m.group().hold = true;
    ASSERT_TRUE(m.membership.decide_idle_start(m.slab));
    ASSERT_TRUE(m.membership.record_rtt_sample(m.slab, std::chrono::microseconds(40'000), instant_at(3'000'000)));
    EXPECT_FALSE(m.group().hold);
    EXPECT_EQ(m.group().next_probe, instant_at(3'000'000) + kProbeInterval);
    EXPECT_EQ(m.group().counters.propagation_rtt_micros, 40'000u);
    EXPECT_EQ(m.group().latest_rtt_micros, 40'000u);

    // The flag is spent by the first sample.
    m.group().hold = true;
    ASSERT_TRUE(m.membership.record_rtt_sample(m.slab, std::chrono::microseconds(30'000), instant_at(4'000'000)));
    EXPECT_TRUE(m.group().hold);
    EXPECT_EQ(m.group().counters.propagation_rtt_micros, 30'000u);

    // A connection that starts while the group holds bytes is not idle.
    Member busy;
    ASSERT_TRUE(busy.slab.add_retained_bytes(busy.handle, 1));
    busy.group().hold = true;
    ASSERT_TRUE(busy.membership.decide_idle_start(busy.slab));
    ASSERT_TRUE(busy.membership.record_rtt_sample(busy.slab, std::chrono::microseconds(40'000), instant_at(1)));
    EXPECT_TRUE(busy.group().hold);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp::delivery
