/*
 * Checks that setting the ring entries reports and counts a change only when they differ from the
 * stored ones, and that a snapshot stays as it was when the list changes later.
 */
#include "mesh_vpn/telemetry/relay_ring_list.hpp"

#include <gtest/gtest.h>

#include <array>

namespace korvane::mesh_vpn::telemetry {
namespace {

TEST(RelayRingList, TheSnapshotCopiesEveryEntryAndTheCountMovesOnlyOnAChange) {
    RelayRingList list;
    EXPECT_EQ(relay_ring_snapshot(list).value(), RelayRingSnapshot{});

    const std::array<RelayRingEntry, 2> two{RelayRingEntry{100, 0xFF0000FF, 1, {}}, RelayRingEntry{250, 0, 3, {}}};
    EXPECT_TRUE(set_relay_ring_entries(list, two));
    EXPECT_FALSE(set_relay_ring_entries(list, two));
    const auto first = relay_ring_snapshot(list).value();
    EXPECT_EQ(first.change_count, 1u);
    ASSERT_EQ(first.entries.size(), 2u);
    EXPECT_EQ(first.entries[1], two[1]);

    auto changed = two;
    // A different state alone makes the lists unequal.
    changed[0].state = 2;
    EXPECT_TRUE(set_relay_ring_entries(list, changed));
    EXPECT_TRUE(set_relay_ring_entries(list, std::span<const RelayRingEntry>{}));
    const auto emptied = relay_ring_snapshot(list).value();
    // The three changes are the first list, the changed state and the emptying; the repeated list
    // did not count.
    EXPECT_EQ(emptied.change_count, 3u);
    EXPECT_TRUE(emptied.entries.empty());
    // The earlier copy is the caller's own.
    EXPECT_EQ(first.entries.size(), 2u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::telemetry
