/*
 * Checks the table that holds DNS queries by key: a key is opened by its first registration, given
 * up when it is taken, and blocked when it is registered again while open. Fixed cases cover the
 * limit of 16 keys, open and blocked together, and the release of dropped records. A randomised
 * case then puts the same steps to the table and to a simple model and compares their whole
 * contents after each step. That comparison ties the open map, the blocked map and the order list
 * together, since a key's stored position minus the table's base is the index of its entry in the
 * list.
 */
#include "mesh_vpn/home_runtime/dns_query_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace korvane::mesh_vpn::home_runtime {
namespace {

// A query record whose drops the tests can count.
struct QueryRecord {
    std::array<std::uint8_t, 56> bytes{};
    // Each record made with the test's pointer holds one reference, so the use count is the test's
    // own reference plus the records still in existence.
    std::shared_ptr<int> alive;
};

// The last address byte gives the number back when expect_same_contents reads the order list, so n
// must stay below 256. The tests go no higher than 40.
DnsQueryKey key_number(unsigned n) {
    DnsQueryKey key;
    key.first_address[15] = static_cast<std::uint8_t>(n);
    key.second_address[0] = 0xfd;
    key.first_value = static_cast<std::uint16_t>(40'000 + n);
    key.second_value = 53;
    return key;
}

QueryRecord record_number(unsigned n, const std::shared_ptr<int>& alive = nullptr) {
    QueryRecord record;
    record.bytes[0] = static_cast<std::uint8_t>(n);
    record.alive = alive;
    return record;
}

TEST(DnsQueryTable, SixteenKeysThenRefusalAndARepeatBlocksTheKey) {
    auto table = new_dns_query_table<QueryRecord>();
    auto alive = std::make_shared<int>(0);
    for (unsigned n = 0; n < 16; ++n)
        ASSERT_EQ(register_dns_query(table, key_number(n), record_number(n, alive), n, n),
                  DnsQueryRegistration::Opened);
    EXPECT_EQ(register_dns_query(table, key_number(16), record_number(16, alive), 16, 16),
              DnsQueryRegistration::Refused);
    // The test's own pointer and the 16 stored records make 17.
    EXPECT_EQ(alive.use_count(), 17);  // the refused record is gone

    // The same key again while open: its query is dropped and the key
    // blocked; a blocked key is refused from then on and never taken.
    EXPECT_EQ(register_dns_query(table, key_number(3), record_number(99, alive), 0, 0), DnsQueryRegistration::Blocked);
    // Both the repeat's record and the one stored for key 3 are gone, which takes 17 down to 16: a
    // blocked key holds no record.
    EXPECT_EQ(alive.use_count(), 16);
    EXPECT_FALSE(take_dns_query(table, key_number(3)));
    EXPECT_EQ(register_dns_query(table, key_number(3), record_number(98, alive), 0, 0), DnsQueryRegistration::Refused);
    // The blocked key still takes its place among the 16.
    EXPECT_EQ(register_dns_query(table, key_number(16), record_number(16), 0, 0), DnsQueryRegistration::Refused);

    const auto taken = take_dns_query(table, key_number(5));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->bytes[0], 5);
    // A record can be taken once. After that the key is unknown to the table, just like key 40,
    // which was never registered.
    EXPECT_FALSE(take_dns_query(table, key_number(5)));
    EXPECT_FALSE(take_dns_query(table, key_number(40)));
    // Taking key 5 left 14 open keys and 1 blocked one, so there is room for key 16 at last.
    EXPECT_EQ(register_dns_query(table, key_number(16), record_number(16), 0, 0), DnsQueryRegistration::Opened);
}

TEST(DnsQueryTable, BlockedKeysCountAmongTheSixteen) {
    auto table = new_dns_query_table<QueryRecord>();
    for (unsigned n = 0; n < 16; ++n) {
        // In the last round key 15 opens beside 15 blocked keys, which just fits, and is then
        // blocked as the sixteenth.
        ASSERT_EQ(register_dns_query(table, key_number(n), record_number(n), 0, 0), DnsQueryRegistration::Opened);
        ASSERT_EQ(register_dns_query(table, key_number(n), record_number(n), 0, 0), DnsQueryRegistration::Blocked);
    }
    EXPECT_EQ(table.blocked().size(), 16u);
    // Blocked keys stay for the table's life and fill it: nothing opens
    // any more. (So a key can never be open while 16 are blocked, and the
    // overflow answer cannot arise from these calls.)
    EXPECT_EQ(register_dns_query(table, key_number(20), record_number(20), 0, 0), DnsQueryRegistration::Refused);

    // Fifteen blocked keys and one open one: blocking it would make a
    // sixteenth blocked key, which still fits.
    auto second = new_dns_query_table<QueryRecord>();
    for (unsigned n = 0; n < 16; ++n)
        ASSERT_EQ(register_dns_query(second, key_number(n), record_number(n), 0, 0), DnsQueryRegistration::Opened);
    // Blocking moves a key from open to blocked, so the total stays at 16 all the way and no place
    // becomes free.
    for (unsigned n = 0; n < 15; ++n)
        ASSERT_EQ(register_dns_query(second, key_number(n), record_number(n), 0, 0), DnsQueryRegistration::Blocked);
    EXPECT_EQ(register_dns_query(second, key_number(15), record_number(15), 0, 0), DnsQueryRegistration::Blocked);
}

// The table against a plain model: open keys with their records, blocked
// keys, and the live order entries in arrival order.
struct Model {
    std::map<unsigned, unsigned> open;  // key -> record number
    std::set<unsigned> blocked;
    struct Entry {
        unsigned key;
        std::uint64_t value;
        std::uint32_t tag;
        bool blocked;
    };
    // Holds live entries only. The model erases a dropped entry at once, while the table may keep
    // it in its list marked as dead.
    std::vector<Entry> order;

    // Removes the entry of an open query only; a blocked entry has to stay, as the key remains
    // blocked for the table's life.
    void drop_open_entry(unsigned key) {
        std::erase_if(order, [&](const Entry& e) { return e.key == key && !e.blocked; });
    }

    // The order of the tests decides the answer. A repeat must be noticed before the room is
    // checked, or a repeat in a table of 16 keys would be refused instead of blocked.
    DnsQueryRegistration register_query(unsigned key, std::uint64_t value, std::uint32_t tag) {
        if (blocked.contains(key)) return DnsQueryRegistration::Refused;
        if (open.contains(key)) {
            open.erase(key);
            drop_open_entry(key);
            if (blocked.size() >= 16) return DnsQueryRegistration::Overflow;
            blocked.insert(key);
            // The blocked entry goes to the end with the repeat's value and tag. The first query's
            // place in the order is lost.
            order.push_back({key, value, tag, true});
            return DnsQueryRegistration::Blocked;
        }
        if (open.size() + blocked.size() >= 16) return DnsQueryRegistration::Refused;
        // Packs key and value into one number: key 3 with value 4567 gives 3 * 1000 + 567 = 3567.
        // The random test builds the same number for the record's first two bytes, and with keys
        // up to 39 it is at most 39,999, which fits.
        open.emplace(key, key * 1000 + static_cast<unsigned>(value % 1000));
        order.push_back({key, value, tag, false});
        return DnsQueryRegistration::Opened;
    }

    // A blocked key is not among the open ones, so it yields nothing, as an unknown key does.
    std::optional<unsigned> take(unsigned key) {
        const auto found = open.find(key);
        if (found == open.end()) return std::nullopt;
        const unsigned record = found->second;
        open.erase(found);
        drop_open_entry(key);
        return record;
    }
};

void expect_same_contents(const DnsQueryTable<QueryRecord>& table, const Model& model, unsigned keys) {
    ASSERT_EQ(table.open().size(), model.open.size());
    ASSERT_EQ(table.blocked().size(), model.blocked.size());
    // The list also contains dead entries, so it may be longer than the number of keys and has a
    // capacity of its own.
    ASSERT_LE(table.order().size(), kDnsQueryOrderCapacity);
    for (unsigned n = 0; n < keys; ++n) {
        const DnsQueryKey key = key_number(n);
        const auto open = table.open().find(key);
        ASSERT_EQ(open != table.open().end(), model.open.contains(n)) << n;
        ASSERT_EQ(table.blocked().contains(key), model.blocked.contains(n)) << n;
        std::optional<std::uint64_t> position;
        if (open != table.open().end()) {
            const unsigned record = model.open.at(n);
            ASSERT_EQ(open->second.record.bytes[0], static_cast<std::uint8_t>(record));
            ASSERT_EQ(open->second.record.bytes[1], static_cast<std::uint8_t>(record >> 8));
            position = open->second.position;
        } else if (table.blocked().contains(key)) {
            position = table.blocked().at(key);
        }
        if (position) {
            // Each key's stored position names its own live entry.
            ASSERT_GE(*position, table.base());
            // The lower bound has to be checked first, because the unsigned difference would wrap
            // for a position below the base. With base 10, position 12 is index 2 of the list.
            ASSERT_LT(*position - table.base(), table.order().size());
            const DnsQueryOrderEntry& entry = table.order()[*position - table.base()];
            ASSERT_TRUE(entry.live);
            ASSERT_EQ(entry.key, key);
            ASSERT_EQ(entry.blocked, model.blocked.contains(n));
        }
    }
    std::vector<Model::Entry> live;
    for (const DnsQueryOrderEntry& entry : table.order()) {
        // The live flag decides, not the tag, because a caller may register a query with the very
        // tag that dead entries carry.
        if (!entry.live) {
            ASSERT_EQ(entry.tag, kDeadEntryTag);
            continue;
        }
        live.push_back({entry.key.first_address[15], entry.value, entry.tag, entry.blocked});
    }
    ASSERT_EQ(live.size(), model.order.size());
    // The comparison goes index by index, so the live entries must also be in the model's arrival
    // order.
    for (std::size_t i = 0; i < live.size(); ++i) {
        ASSERT_EQ(live[i].key, model.order[i].key) << i;
        ASSERT_EQ(live[i].value, model.order[i].value) << i;
        ASSERT_EQ(live[i].tag, model.order[i].tag) << i;
        ASSERT_EQ(live[i].blocked, model.order[i].blocked) << i;
    }
}

TEST(DnsQueryTable, RandomSequencesAgreeWithThePlainModel) {
    // Few keys make repeats, blocks and full tables common; many keys make
    // refusals; both pass many compactions.
    for (const unsigned keys : {6u, 20u, 40u}) {
        for (std::uint32_t seed = 1; seed <= 100; ++seed) {
            // The seed depends only on the loop values, so a failing run can be repeated. The key
            // counts are far below 7919, which gives each pair its own seed.
            std::mt19937 random(seed * 7919 + keys);
            auto table = new_dns_query_table<QueryRecord>();
            Model model;
            for (int step = 0; step < 200; ++step) {
                const unsigned n = random() % keys;
                // About two steps in three register and the rest take, so the table tends to fill
                // up.
                if (random() % 3 != 0) {
                    const std::uint64_t value = random();
                    // Tags cover the dead marks too: a caller's tag is data.
                    const std::uint32_t tag = random() % 4 == 0 ? 0xffff'ffffu - random() % 2 : random();
                    const unsigned record = n * 1000 + static_cast<unsigned>(value % 1000);
                    QueryRecord bytes;
                    bytes.bytes[0] = static_cast<std::uint8_t>(record);
                    bytes.bytes[1] = static_cast<std::uint8_t>(record >> 8);
                    const auto outcome = register_dns_query(table, key_number(n), bytes, value, tag);
                    ASSERT_EQ(outcome, model.register_query(n, value, tag)) << "seed " << seed << " step " << step;
                } else {
                    const auto taken = take_dns_query(table, key_number(n));
                    const auto expected = model.take(n);
                    ASSERT_EQ(taken.has_value(), expected.has_value()) << "seed " << seed << " step " << step;
                    if (taken) {
                        ASSERT_EQ(taken->bytes[0], static_cast<std::uint8_t>(*expected));
                    }
                }
                expect_same_contents(table, model, keys);
                // A failed ASSERT in the helper only leaves the helper. Without this check the run
                // would go on with table and model already apart.
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
