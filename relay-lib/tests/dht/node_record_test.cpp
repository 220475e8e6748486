/*
 * Checks how new_node_record fills a record: the defaults, the relay flag, and last_seen, which
 * comes from the last argument or, without it, from the system clock.
 */
#include "relay/dht/node_record.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace korvane::relay::dht;

const std::string identity(43, 'A');

TEST(NodeRecord, NewRecords) {
    const NodeRecord only_identity = new_node_record(identity, "0.0.0.0", 0, 0, 1'700'000'000);
    EXPECT_EQ(only_identity,
              (NodeRecord{identity, "0.0.0.0", std::nullopt, 1'700'000'000, 0, 0, 0, false, 0, std::nullopt}));

    const NodeRecord relay = new_node_record(identity, "192.0.2.10", 8888, 1, 5);
    EXPECT_TRUE(relay.relay);
    EXPECT_EQ(relay.port, 8888);
    EXPECT_EQ(relay.node_type, 1);
    EXPECT_EQ(relay.address, "192.0.2.10");

    // Type 2 leaves the flag off as type 0 does, so it is not set for just any non-zero type.
    EXPECT_FALSE(new_node_record(identity, "192.0.2.11", 1, 2, 5).relay);
}

TEST(NodeRecord, StampedWithTheWallClock) {
    const auto seconds = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    // Readings before and after bracket the stamp, so a second ticking over during the call does
    // no harm.
    const std::uint64_t before = seconds();
    const NodeRecord record = new_node_record(identity, "0.0.0.0", 0, 0);
    EXPECT_GE(record.last_seen, before);
    EXPECT_LE(record.last_seen, seconds());
}

}  // namespace
