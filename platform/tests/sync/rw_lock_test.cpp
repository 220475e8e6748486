#include "platform/sync/rw_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::platform::sync {
namespace {

TEST(RwLock, AWriterThatThrowsPoisonsTheLockWhichStaysUsable) {
    RwLock<std::string> lock(std::in_place, "start");
    EXPECT_FALSE(lock.poisoned());
    {
        auto guard = lock.write();
        *guard += " and more";
    }
    EXPECT_FALSE(lock.poisoned()) << "a writer that returns normally leaves no mark";

    EXPECT_THROW(
        {
            auto guard = lock.write();
            guard->append(", half");
            throw std::runtime_error("writer failed");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.poisoned());
    // The half-made change stays, and the lock is taken as usual afterwards.
    EXPECT_EQ(*lock.read(), "start and more, half");
    *lock.write() = "again";
    EXPECT_EQ(*lock.read(), "again");
    EXPECT_TRUE(lock.poisoned()) << "the mark is kept";
}

TEST(RwLock, AGuardMadeWhileAnExceptionUnwindsOnlyCountsItsOwnScope) {
    RwLock<int> lock;
    struct WritesWhileUnwinding {
        RwLock<int>* lock;
        ~WritesWhileUnwinding() { *lock->write() = 7; }
    };
    try {
        WritesWhileUnwinding writer{&lock};
        throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(*lock.read(), 7);
    EXPECT_FALSE(lock.poisoned());
}

TEST(RwLock, WritersAndReadersOnManyThreadsSeeWholeValues) {
    struct Pair {
        long a = 0;
        long b = 0;
    };
    RwLock<Pair> lock;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                auto guard = lock.write();
                ++guard->a;
                ++guard->b;
            }
        });
    }
    bool torn = false;
    threads.emplace_back([&] {
        for (int n = 0; n < 2000; ++n) {
            auto guard = lock.read();
            if (guard->a != guard->b) torn = true;
        }
    });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(lock.read()->a, 8000);
}

}  // namespace
}  // namespace korvane::platform::sync
