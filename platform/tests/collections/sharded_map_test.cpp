/*
 * Checks ShardedMap and ShardedSet from three sides: how many shards a table gets, whether its
 * answers match those of std::map, and whether parallel writers lose updates. The comparison
 * applies each random operation to the table and to a model, then compares the result and the size
 * before the next step. The concurrent test joins its threads before it reads totals. Tables are
 * local to their tests, and results never rely on the order in which shards are walked.
 */
#include "platform/collections/sharded_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform::collections {
namespace {

using Table = ShardedMap<std::string, int>;

TEST(ShardedMap, ShardCountIsAPowerOfTwoOfAtLeastTwo) {
    // The wanted count is rounded up to a power of two and is never below 2: 0 gives 2, 3 gives 4,
    // 9 gives 16, while 8 stays as it is.
    const std::vector<std::pair<std::size_t, std::size_t>> rows{{0, 2}, {1, 2}, {2, 2}, {3, 4}, {8, 8}, {9, 16}};
    for (const auto& [wanted, made] : rows)
        EXPECT_EQ(Table(wanted).shard_count(), made) << "asked for " << wanted;
    const std::size_t fallback = default_shard_count();
    EXPECT_GE(fallback, 2u);
    EXPECT_TRUE(std::has_single_bit(fallback));
    EXPECT_EQ(Table().shard_count(), fallback);
}

TEST(ShardedMap, EveryTableOfTheProcessHasFourShardsPerProcessor) {
    // Four times the processors, rounded up to a power of two: 3 gives 12 and so 16, 6 gives 24
    // and so 32. An unknown count and a count of 0 are both treated as one processor, which gives
    // 4.
    const std::vector<std::pair<std::optional<std::size_t>, std::size_t>> rows{{std::nullopt, 4}, {0, 4},  {1, 4},
                                                                               {3, 16},           {6, 32}, {16, 64}};
    for (const auto& [processors, shards] : rows)
        EXPECT_EQ(shard_count_for_processors(processors), shards) << "processors " << processors.value_or(0);
    EXPECT_GE(default_shard_count(), 4u);
    EXPECT_EQ(ShardedSet<std::string>().shard_count(), default_shard_count());
}

// Each table spreads keys under a key of its own, so a peer that learned how
// one table places its keys cannot aim at another.
TEST(ShardedMap, TablesHashUnderKeysOfTheirOwn) {
    const Table first;
    const Table second;
    const ShardedSet<std::string> third;
    const std::string key = "kU2jH6sV0mYxQ1tZpA8cLw3nRbE5dGfK9oIeTqWvNhM";
    EXPECT_NE(first.hash_function()(key), second.hash_function()(key));
    EXPECT_NE(first.hash_function()(key), third.hash_function()(key));
}

// Random operations on a few keys against std::map: every answer and the
// final contents agree.
TEST(ShardedMap, BehavesLikeAnOrdinaryMap) {
    Table map(2);
    std::map<std::string, int> model;
    // The fixed seed makes a failing run repeat exactly. The generator's sequence is set by the
    // standard, and plain remainders are used instead of library distributions, whose results may
    // differ between implementations.
    std::mt19937 random(46);
    for (int step = 0; step < 4000; ++step) {
        // Twelve keys over 4000 steps make keys recur, so operations meet present as well as
        // absent entries.
        const std::string key = "k" + std::to_string(random() % 12);
        const int value = static_cast<int>(random() % 100);
        const auto model_get = [&]() -> std::optional<int> {
            const auto found = model.find(key);
            return found == model.end() ? std::nullopt : std::optional<int>(found->second);
        };
        switch (random() % 8) {
            case 0: {
                // Taken before the model changes, because insert answers with the value it
                // replaced, or with nothing for a new key.
                const auto before = model_get();
                model[key] = value;
                ASSERT_EQ(map.insert(key, value), before);
                break;
            }
            // Both sides answer true only when the key was absent; a present value is left
            // untouched.
            case 1: ASSERT_EQ(map.try_insert(key, value), model.try_emplace(key, value).second); break;
            case 2: {
                const auto before = model_get();
                model.erase(key);
                ASSERT_EQ(map.remove(std::string_view(key)), before);
                break;
            }
            case 3:
                ASSERT_EQ(map.get(std::string_view(key)), model_get());
                ASSERT_EQ(map.contains(key), model.contains(key));
                break;
            // A missing key starts from 0 on both sides, as operator[] does, and upsert returns
            // what the function returned.
            case 4: ASSERT_EQ(map.upsert(key, [&](int& v) { return v += value; }), model[key] += value); break;
            case 5: {
                // Removed only when the stored value is even.
                auto before = model_get();
                if (before && *before % 2 == 0)
                    model.erase(key);
                else
                    before.reset();
                // The answer is the removed value. It is empty both when the key is missing and
                // when the predicate kept the entry, which is why the model clears `before` for an
                // odd value.
                ASSERT_EQ(map.remove_if(std::string_view(key), [](int v) { return v % 2 == 0; }), before);
                break;
            }
            case 6: {
                const int bound = value;
                // The model is trimmed first, so its size below is the number of entries left.
                // That is what erase_where returns, not the number it removed.
                std::erase_if(model, [&](const auto& entry) { return entry.second > bound; });
                ASSERT_EQ(map.erase_where([&](const std::string&, int v) { return v > bound; }), model.size());
                break;
            }
            default: {
                const bool present = model.contains(key);
                // modify says whether the key was present and must not create it; the size check
                // at the end of the step would catch an added entry.
                ASSERT_EQ(map.modify(key, [&](int& v) { v = value; }), present);
                if (present) model[key] = value;
            }
        }
        ASSERT_EQ(map.size(), model.size());
    }
    std::map<std::string, int> walked;
    map.for_each([&](const std::string& k, const int& v) { walked.emplace(k, v); });
    EXPECT_EQ(walked, model);
}

TEST(ShardedMap, AWalkStopsWhenItsFunctionSaysSo) {
    ShardedMap<int, int> map;
    for (int i = 0; i < 100; ++i)
        map.insert(i, i);
    int seen = 0;
    // The function returns true for the first six entries and false on the seventh, which is still
    // counted, so the walk ends with 7.
    map.for_each([&](int, int) { return ++seen < 7; });
    EXPECT_EQ(seen, 7);
    map.for_each_mut([](int, int& v) { v = -1; });
    int negative = 0;
    // This function returns nothing, so the walk runs to the end; the addition counts 1 for each
    // entry equal to -1.
    map.for_each([&](int, int v) { negative += v == -1; });
    EXPECT_EQ(negative, 100);
}

TEST(ShardedMap, ConcurrentWritersLoseNoUpdate) {
    ShardedMap<std::string, long> counters(4);
    ShardedSet<long> seen(4);
    std::vector<std::thread> writers;
    // `t` is captured by value because the loop changes it while earlier threads are still
    // running.
    for (long t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (long i = 0; i < 2000; ++i) {
                // All eight threads update the same ten keys, so the read and the write inside
                // upsert must be one step per key. A lost increment would leave the total below 8
                // * 2000 = 16000.
                counters.upsert("c" + std::to_string(i % 10), [](long& v) { ++v; });
                // Each thread adds a range of its own, for example 2000 to 3999 for thread 1, so
                // all 16000 values are distinct.
                seen.insert(t * 2000 + i);
            }
        });
    for (auto& w : writers)
        w.join();
    long total = 0;
    counters.for_each([&](const std::string&, long v) { total += v; });
    EXPECT_EQ(total, 16000);
    EXPECT_EQ(counters.size(), 10u);
    EXPECT_EQ(seen.size(), 16000u);
}

TEST(ShardedSet, InsertAndRemoveSayWhetherTheyChangedTheSet) {
    ShardedSet<std::string> set;
    EXPECT_TRUE(set.insert("a"));
    EXPECT_FALSE(set.insert("a"));
    EXPECT_TRUE(set.contains(std::string_view("a")));
    EXPECT_FALSE(set.remove(std::string_view("b")));
    EXPECT_TRUE(set.remove(std::string_view("a")));
    EXPECT_TRUE(set.empty());
    set.insert("x");
    set.insert("y");
    const auto values = set.values();
    // Compared as a set because the order of values() depends on the shards.
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()), (std::set<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace korvane::platform::collections
