#include "quic/coding/recycling_allocator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace korvane::quic {
namespace {

// A record of its own type, so that no other test's nodes are on its lists.
struct Record {
    std::array<std::uint64_t, 4> words{};
};

// Lets go, on a thread of its own that lives as long as it does, of the
// records it is handed.
class Freer {
public:
    Freer()
        : thread_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  changed_.wait(lock, [this] { return stop_ || handed_ != nullptr; });
                  if (handed_ != nullptr) {
                      handed_->clear();
                      handed_ = nullptr;
                      changed_.notify_all();
                  } else if (stop_) {
                      return;
                  }
              }
          }) {}
    ~Freer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    // Returns once the freeing thread has let every record go.
    void free_all(std::vector<RecycledPtr<Record>>& records) {
        std::unique_lock lock(mutex_);
        handed_ = &records;
        changed_.notify_all();
        changed_.wait(lock, [this] { return handed_ == nullptr; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecycledPtr<Record>>* handed_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
};

// Round after round, one thread makes records and another lets them go,
// as a task's do when it moves between two workers. After the first round
// the maker gets back nodes it had made before rather than new ones from
// the heap: the thread that frees keeps only a few and hands the rest on.
TEST(RecyclingAllocator, NodesFreedOnAnotherThreadComeBackToTheThreadThatMakesThem) {
    constexpr std::size_t kPerRound = 1'000;
    constexpr int kRounds = 8;
    Freer freer;
    std::set<const void*> seen;
    std::size_t reused = 0;
    std::size_t made = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<RecycledPtr<Record>> records;
        records.reserve(kPerRound);
        for (std::size_t i = 0; i < kPerRound; ++i)
            records.push_back(make_recycled<Record>());
        if (round > 0) {
            for (const auto& record : records) {
                reused += seen.contains(record.get()) ? 1 : 0;
                ++made;
            }
        }
        for (const auto& record : records)
            seen.insert(record.get());
        freer.free_all(records);
    }
    // What the freeing thread keeps for itself is not the maker's.
    EXPECT_GE(reused, made * 3 / 4) << reused << " of " << made;
}

// A map whose entries are made on one thread and erased on another keeps
// working, and its nodes are recycled the same way.
TEST(RecyclingAllocator, AHashMapFilledOnOneThreadAndEmptiedOnAnotherStaysWhole) {
    RecyclingHashMap<std::uint64_t, std::uint64_t> map;
    for (std::uint64_t round = 0; round < 4; ++round) {
        for (std::uint64_t key = 0; key < 5'000; ++key)
            map.emplace(key, key * round);
        ASSERT_EQ(map.size(), 5'000u);
        EXPECT_EQ(map.at(4'999), 4'999 * round);
        std::thread([&map] {
            for (std::uint64_t key = 0; key < 5'000; key += 2)
                map.erase(key);
        }).join();
        ASSERT_EQ(map.size(), 2'500u);
        EXPECT_FALSE(map.contains(0));
        EXPECT_TRUE(map.contains(1));
        map.clear();
    }
}

}  // namespace
}  // namespace korvane::quic
