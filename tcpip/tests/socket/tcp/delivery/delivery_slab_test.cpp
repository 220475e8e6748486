// The slab of delivery groups: slots reused under a new generation, stale
// handles refused and latched, growth up to the maximum, removal only of an
// idle group, and the latch that keeps the first error.
#include "tcpip/socket/tcp/delivery/delivery_slab.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace korvane::tcpip::socket::tcp::delivery {
namespace {

using stack_time::instant_at;

TEST(DeliverySlab, AFreedSlotComesBackUnderANewGeneration) {
    DeliverySlab slab;
    const auto a = slab.create_group(100'000, instant_at(5));
    const auto b = slab.create_group(100'000, instant_at(5));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->index, b->index);
    ASSERT_TRUE(slab.remove_group(*a));
    const auto c = slab.create_group(200'000, instant_at(7));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, a->index);
    EXPECT_EQ(c->generation, a->generation + 1);
    EXPECT_EQ(slab.len(), 2u);

    // The new group starts afresh.
    const DeliveryGroup* group = slab.find(*c);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->cap, 200'000u);
    EXPECT_EQ(group->phase, ModelPhase::Steady);
    EXPECT_TRUE(group->filling);
    EXPECT_EQ(group->next_probe, instant_at(7) + kProbeInterval);
    EXPECT_NE(group->identity, slab.find(*b)->identity);

    // The old handle is stale, and looking it up always latches StaleGroup.
    EXPECT_EQ(slab.find(*a), nullptr);
    EXPECT_EQ(slab.delivery_error(), std::nullopt);
    slab.latch_delivery_error(TcpDeliveryError::Sequence);
    EXPECT_EQ(slab.lookup(*a), std::unexpected(TcpDeliveryError::StaleGroup));
    EXPECT_EQ(slab.delivery_error(), TcpDeliveryError::StaleGroup);
    // Other errors never replace the first.
    slab.latch_delivery_error(TcpDeliveryError::Capacity);
    EXPECT_EQ(slab.delivery_error(), TcpDeliveryError::StaleGroup);
}

TEST(DeliverySlab, GrowsToItsMaximumAndNoFurther) {
    DeliverySlab slab;
    ASSERT_TRUE(slab.set_max_slots(5));
    std::vector<GroupHandle> handles;
    for (int i = 0; i < 5; ++i) {
        const auto handle = slab.create_group(1, instant_at(0));
        ASSERT_TRUE(handle) << i;
        handles.push_back(*handle);
    }
    EXPECT_EQ(slab.create_group(1, instant_at(0)), std::unexpected(TcpDeliveryError::Capacity));
    // The maximum is set before the first group, never after.
    EXPECT_EQ(slab.set_max_slots(10), std::unexpected(TcpDeliveryError::Accounting));
    ASSERT_TRUE(slab.remove_group(handles[3]));
    EXPECT_TRUE(slab.create_group(1, instant_at(0)));
}

TEST(DeliverySlab, RemovalNeedsACurrentHandleAndNothingOutstanding) {
    DeliverySlab slab;
    const GroupHandle handle = *slab.create_group(100'000, instant_at(0));
    slab.lookup(handle).value()->counters.original_outstanding_bytes = 1;
    EXPECT_EQ(slab.remove_group(handle), std::unexpected(TcpDeliveryError::Accounting));
    slab.lookup(handle).value()->counters.original_outstanding_bytes = 0;
    ASSERT_TRUE(slab.remove_group(handle));
    // The old generation is stale; the current generation of a vacant slot
    // names no group.
    EXPECT_EQ(slab.remove_group(handle), std::unexpected(TcpDeliveryError::StaleGroup));
    const GroupHandle vacant{handle.index, handle.generation + 1};
    EXPECT_EQ(slab.remove_group(vacant), std::unexpected(TcpDeliveryError::Accounting));
    EXPECT_EQ(slab.remove_group(GroupHandle{9, 0}), std::unexpected(TcpDeliveryError::StaleGroup));
}

TEST(DeliverySlab, RetainedBytesNeverWrap) {
    DeliverySlab slab;
    const GroupHandle handle = *slab.create_group(100'000, instant_at(0));
    ASSERT_TRUE(slab.add_retained_bytes(handle, 1'000));
    EXPECT_EQ(slab.find(handle)->retained_bytes, 1'000u);
    EXPECT_EQ(slab.add_retained_bytes(handle, std::numeric_limits<std::uint64_t>::max()),
              std::unexpected(TcpDeliveryError::Accounting));
    EXPECT_EQ(slab.find(handle)->retained_bytes, 1'000u);
}

}  // namespace
}  // namespace korvane::tcpip::socket::tcp::delivery
