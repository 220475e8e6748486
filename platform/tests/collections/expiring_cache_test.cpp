/*
 * Drives ExpiringCache from a ManualClock, so time moves only where a test advances it and an
 * entry's age is exact at each check. The parameterised tests run one sequence of steps under both
 * expiry modes and let the row say whether the entry survived. The plain tests cover eviction,
 * lazy insertion and walks. Each test builds its own clock and cache, so no state passes between
 * them.
 */
#include "platform/collections/expiring_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvane::platform::collections {
namespace {

using namespace std::chrono_literals;
using runtime::ManualClock;

using Cache = ExpiringCache<std::string, int>;

struct Lifetimes {
    const char* name;
    Expiry expiry;
    // Read at 6 s, looked at again at 12 s, of a 10 s lifetime.
    bool alive_at_12s;
};

class ExpiringCacheLifetimes : public ::testing::TestWithParam<Lifetimes> {};

TEST_P(ExpiringCacheLifetimes, ReadsRenewOnlyWhenExpiryFollowsAccess) {
    auto clock = ManualClock::create();
    Cache cache(4, 10s, GetParam().expiry, clock);
    cache.insert("a", 1);
    clock->advance(6s);
    // Under after_access this read moves the deadline from 10 s to 16 s; under after_insert the
    // deadline stays at 10 s.
    EXPECT_EQ(cache.get("a"), 1);
    clock->advance(6s);
    EXPECT_EQ(cache.get("a").has_value(), GetParam().alive_at_12s);
    // The read at 12 s can renew the entry until 22 s at the latest, and this step lands exactly
    // there. An entry whose age equals the lifetime counts as expired.
    clock->advance(10s);
    EXPECT_FALSE(cache.get("a"));
    EXPECT_EQ(cache.size(), 0u);
}

TEST_P(ExpiringCacheLifetimes, AVisitReadsInPlaceAndRenewsAsAGetDoes) {
    auto clock = ManualClock::create();
    Cache cache(4, 10s, GetParam().expiry, clock);
    cache.insert("a", 1);
    clock->advance(6s);
    int seen = 0;
    EXPECT_TRUE(cache.visit("a", [&](const int& value) { seen = value; }));
    EXPECT_EQ(seen, 1);
    clock->advance(6s);
    // Cleared so that a callback that did not run leaves 0 behind and cannot pass off the value of
    // the first visit.
    seen = 0;
    EXPECT_EQ(cache.visit("a", [&](const int& value) { seen = value; }), GetParam().alive_at_12s);
    EXPECT_EQ(seen, GetParam().alive_at_12s ? 1 : 0);
    EXPECT_FALSE(cache.visit("missing", [&](const int&) { ADD_FAILURE() << "visited a missing entry"; }));
}

INSTANTIATE_TEST_SUITE_P(Rows, ExpiringCacheLifetimes,
                         ::testing::Values(Lifetimes{"after_insert", Expiry::after_insert, false},
                                           Lifetimes{"after_access", Expiry::after_access, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExpiringCache, AFullCacheDropsExpiredEntriesThenTheOneClosestToExpiry) {
    auto clock = ManualClock::create();
    Cache cache(3, 10s, Expiry::after_access, clock);
    cache.insert("a", 1);
    clock->advance(1s);
    cache.insert("b", 2);
    clock->advance(1s);
    cache.insert("c", 3);
    EXPECT_EQ(cache.get("a"), 1);  // now "b" is the least recently read
    cache.insert("d", 4);
    EXPECT_FALSE(cache.get("b"));
    EXPECT_EQ(cache.size(), 3u);

    clock->advance(1s);
    EXPECT_EQ(cache.get("a"), 1);  // renewed at 3 s; "c" and "d" were stored at 2 s
    clock->advance(9s);
    // The time is 12 s. "c" and "d" have just reached their 10 s, while "a" lives until 13 s, so
    // dropping the expired pair makes room and "a" must stay.
    cache.insert("e", 5);
    EXPECT_FALSE(cache.get("c"));
    EXPECT_FALSE(cache.get("d"));
    EXPECT_EQ(cache.get("a"), 1);
    EXPECT_EQ(cache.get("e"), 5);
}

TEST(ExpiringCache, GetOrInsertKeepsALiveValueAndReplacesAnExpiredOne) {
    auto clock = ManualClock::create();
    Cache cache(0, 5s, Expiry::after_insert, clock);
    // A bound of 0 is raised to 1, so the cache can still hold the entry it was just given.
    EXPECT_EQ(cache.max_entries(), 1u);
    EXPECT_EQ(cache.get_or_insert_with("a", [] { return 1; }), 1);
    EXPECT_EQ(cache.get_or_insert_with("a", [] { return 2; }), 1);
    clock->advance(5s);
    EXPECT_EQ(cache.get_or_insert_with("a", [] { return 3; }), 3);
    EXPECT_EQ(cache.get_or_insert_with("b", [] { return 4; }), 4);  // bound 1: "a" leaves
    EXPECT_FALSE(cache.get("a"));
    EXPECT_EQ(cache.remove("b"), 4);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ExpiringCache, AWalkSeesLiveEntriesAndRenewsNothing) {
    auto clock = ManualClock::create();
    Cache cache(8, 10s, Expiry::after_access, clock);
    cache.insert("old", 1);
    clock->advance(6s);
    cache.insert("new", 2);
    int walked = 0;
    cache.for_each([&](const std::string&, int v) { walked += v; });
    EXPECT_EQ(walked, 3);
    // At 10 s "old" is due. Had the walk at 6 s renewed it, it would live until 16 s and the
    // second sum would be 3 again.
    clock->advance(4s);
    walked = 0;
    cache.for_each([&](const std::string&, int v) { walked += v; });
    EXPECT_EQ(walked, 2);
}

}  // namespace
}  // namespace korvane::platform::collections
