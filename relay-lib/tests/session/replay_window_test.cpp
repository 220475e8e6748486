#include "relay/session/replay_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/runtime/runtime.hpp"

namespace korvane::relay::session {
namespace {

using K = SessionEstablishmentError::Kind;

bool accepted(ReplayWindow& window, std::uint64_t n) {
    return window.accept_sequence(n).has_value();
}

TEST(ReplayWindow, Cases) {
    ReplayWindow w;
    EXPECT_TRUE(accepted(w, 5));
    EXPECT_EQ(w.accept_sequence(5).error(), K::Replay);
    EXPECT_TRUE(w.check_replay(3));
    EXPECT_TRUE(accepted(w, 3));
    EXPECT_EQ(w.check_replay(3).error(), K::Replay);
    EXPECT_TRUE(w.check_replay(1'000'000)) << "numbers above the highest always pass";

    ReplayWindow far;
    ASSERT_TRUE(accepted(far, 20000));
    EXPECT_EQ(far.accept_sequence(3616).error(), K::Replay) << "just outside the window";
    EXPECT_TRUE(accepted(far, 3617));
    EXPECT_EQ(far.accept_sequence(3617).error(), K::Replay);

    ReplayWindow jump;
    ASSERT_TRUE(accepted(jump, 100));
    ASSERT_TRUE(accepted(jump, 100 + 16384));
    EXPECT_EQ(jump.accept_sequence(100).error(), K::Replay);

    ReplayWindow gap;
    ASSERT_TRUE(accepted(gap, 10));
    ASSERT_TRUE(accepted(gap, 12));
    EXPECT_TRUE(accepted(gap, 11));
    EXPECT_FALSE(accepted(gap, 11));
}

TEST(ReplayWindow, RetiredRefusesEverything) {
    ReplayWindow w;
    ASSERT_TRUE(accepted(w, 1));
    ASSERT_TRUE(w.retire_replay_window());
    for (const std::uint64_t n : {0ull, 1ull, 2ull, 1ull << 40}) {
        EXPECT_EQ(w.check_replay(n).error(), K::Retired);
        EXPECT_EQ(w.accept_sequence(n).error(), K::Retired);
    }
}

// A plain model: a number is accepted when it is above the highest, or within
// 16,383 below it and never accepted before.
TEST(ReplayWindow, AgreesWithASetModel) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 4; ++round) {
        ReplayWindow w;
        std::set<std::uint64_t> seen;
        std::optional<std::uint64_t> highest;
        std::uint64_t base = round == 3 ? (std::uint64_t{1} << 63) : 0;
        for (int i = 0; i < 20000; ++i) {
            // Mostly near the front, with reordering, duplicates and jumps.
            std::uint64_t n = base;
            switch (rng() % 8) {
                case 0: n += rng() % 64; break;
                case 1:
                    base += 1 + rng() % 40000;
                    n = base;
                    break;
                default:
                    base += rng() % 3;
                    n = base - std::min<std::uint64_t>(base, rng() % 20000);
                    break;
            }
            const bool expect = !highest || n > *highest || (*highest - n <= 16383 && !seen.contains(n));
            ASSERT_EQ(w.check_replay(n).has_value(), expect) << "round " << round << " step " << i << " n " << n;
            ASSERT_EQ(accepted(w, n), expect) << "round " << round << " step " << i << " n " << n;
            if (expect) {
                seen.insert(n);
                highest = std::max(highest.value_or(n), n);
            }
        }
    }
}

TEST(ReplayWindow, ConcurrentCopiesOfOneRecordAreAcceptedOnce) {
    ReplayWindow w;
    constexpr int kThreads = 4;
    constexpr std::uint64_t kNumbers = 2000;
    std::atomic<int> accepted_count{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (std::uint64_t n = 0; n < kNumbers; ++n) {
                if (w.check_replay(n) && w.accept_sequence(n)) {
                    accepted_count.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(accepted_count.load(), static_cast<int>(kNumbers));
}

}  // namespace
}  // namespace korvane::relay::session

namespace korvane::relay::session {
namespace {

using platform::runtime::Runtime;
using platform::runtime::Task;

// Lets every other ready task of a single-threaded runtime run once.
Task<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(ReplayWindow, RetirementReleasesWaiters) {
    Runtime runtime(Runtime::current_thread());
    auto window = std::make_shared<ReplayWindow>();
    const auto outcome = runtime.block_on([](std::shared_ptr<ReplayWindow> w) -> Task<std::string> {
        auto handle = platform::runtime::Handle::current().spawn(await_session_replay_release(*w));
        for (int i = 0; i < 5; ++i) {
            co_await yield_once();
        }
        if (handle.try_join()) {
            co_return "finished before retirement";
        }
        w->retire_replay_window();
        w.reset();  // the wait outlives the window
        const auto joined = co_await handle.join();
        if (!joined) {
            co_return joined.error().message();
        }
        co_return "released";
    }(window));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "released");

    // A wait that starts after retirement completes at once.
    ReplayWindow retired;
    ASSERT_TRUE(retired.retire_replay_window());
    EXPECT_TRUE(runtime.block_on(await_session_replay_release(retired)));
}

}  // namespace
}  // namespace korvane::relay::session
