// The window's small routines: the repaint waker's throttle with its
// trailing repaint, the traffic history's rates and sliding peaks, and the
// check of a picked file.
#include "mesh_vpn/ui/window/picked_file.hpp"
#include "mesh_vpn/ui/window/repaint_waker.hpp"
#include "mesh_vpn/ui/window/traffic_history.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <latch>
#include <thread>
#include <vector>

namespace korvane::mesh_vpn::ui::window {
namespace {

using namespace std::chrono_literals;
using platform::runtime::ManualClock;

// The hook's two closures count immediate and delayed repaints separately. The fields are atomic
// because the burst test calls wake() from eight threads at once. The closures hold `this`, so the
// object must stay in place for as long as a wake can reach the hook.
struct HookCalls {
    std::atomic<int> repaints{0};
    std::atomic<int> delayed{0};
    // No real delay is -1, so a test can tell "no delayed repaint yet" from a delay of 0.
    std::atomic<std::int64_t> last_delay_us{-1};
    RepaintHook hook() {
        return {[this] { ++repaints; },
                [this](std::chrono::microseconds delay) {
                    ++delayed;
                    last_delay_us = delay.count();
                }};
    }
};

// The manual clock stands still during the burst, so all 8 * 125 = 1000 wakes happen at one
// instant. One of them is forwarded, the first one held back arms the trailing repaint a full 250
// ms out, and the rest only raise the count.
TEST(RepaintWaker, ABurstFromManyThreadsForwardsOneRepaintAndOneTrailingRepaint) {
    auto clock = ManualClock::create();
    RepaintWaker waker(clock);
    HookCalls calls;
    waker.install(calls.hook());
    // Moves past the first quarter second, in which even a first wake is held back for the
    // trailing repaint; without this the burst would forward nothing at once.
    clock->advance(1s);

    constexpr int kThreads = 8;
    constexpr int kWakesPerThread = 125;
    std::latch go(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            for (int i = 0; i < kWakesPerThread; ++i)
                waker.wake();
        });
    }
    // Destroying the jthreads joins them, so the counts below are final.
    threads.clear();

    EXPECT_EQ(waker.wake_count(), 1000U);
    EXPECT_EQ(calls.repaints.load(), 1);
    EXPECT_EQ(calls.delayed.load(), 1);
    EXPECT_EQ(calls.last_delay_us.load(), 250'000);

    // Inside the same window nothing more is asked for; 250 ms after the
    // forwarded wake the next one goes through, and a drop after it arms a
    // new trailing repaint for the rest of its window.
    clock->advance(249ms);
    waker.wake();
    EXPECT_EQ(calls.repaints.load(), 1);
    EXPECT_EQ(calls.delayed.load(), 1);
    // 249 ms + 1 ms makes exactly 250 ms since the forwarded wake: the end of the interval already
    // lets a wake through.
    clock->advance(1ms);
    waker.wake();
    EXPECT_EQ(calls.repaints.load(), 2);
    clock->advance(100ms);
    waker.wake();
    EXPECT_EQ(calls.delayed.load(), 2);
    // The wake came 100 ms into the new window, so 250 - 100 = 150 ms of it are left.
    EXPECT_EQ(calls.last_delay_us.load(), 150'000);
}

TEST(RepaintWaker, WithoutAHookOnlyCounts) {
    auto clock = ManualClock::create();
    RepaintWaker waker(clock);
    clock->advance(1s);
    for (int i = 0; i < 3; ++i)
        waker.wake();
    EXPECT_EQ(waker.wake_count(), 3U);

    // Installed later, the next wake goes through; removed again, none does.
    HookCalls calls;
    waker.install(calls.hook());
    // The clock has not moved since the three wakes without a hook, so this one going through
    // shows that they did not use up the interval.
    waker.wake();
    EXPECT_EQ(calls.repaints.load(), 1);
    waker.install({});
    // Puts the next wake outside the throttle window, so that only the removed hook can keep the
    // repaint count at 1.
    clock->advance(1s);
    waker.wake();
    EXPECT_EQ(calls.repaints.load(), 1);
    EXPECT_EQ(waker.wake_count(), 5U);
}

// The throttle behaves as if a wake had been forwarded at time zero: 40 ms in, 250 - 40 = 210 ms
// remain, and the wake becomes a delayed repaint instead of being lost.
TEST(RepaintWaker, AWakeInTheFirstQuarterSecondIsDrawnByTheTrailingRepaint) {
    auto clock = ManualClock::create();
    RepaintWaker waker(clock);
    HookCalls calls;
    waker.install(calls.hook());
    clock->advance(40ms);
    waker.wake();
    EXPECT_EQ(calls.repaints.load(), 0);
    EXPECT_EQ(calls.delayed.load(), 1);
    EXPECT_EQ(calls.last_delay_us.load(), 210'000);
}

// Derives the received counters from the sent ones, so that the four rates differ and a mixed-up
// field shows. The divisions are integer ones; the values passed in divide evenly, which keeps the
// expected rates exact.
TrafficCounters counters(std::uint64_t packets, std::uint64_t bytes, std::uint64_t dropped = 0) {
    return {.packets_sent = packets,
            .packets_received = packets / 2,
            .packets_dropped = dropped,
            .bytes_sent = bytes,
            .bytes_received = bytes / 4};
}

TEST(TrafficHistory, SamplesAtMostEveryFifthOfASecondWithRatesPerSecond) {
    TrafficHistory history;
    const platform::runtime::Instant t0{std::chrono::seconds(100)};
    EXPECT_TRUE(history.sample(counters(1000, 50'000), t0));
    // A refused sample must not become the new baseline either: measured from this one, the next
    // packet rate would be (1200 - 1100) / 0.4 s = 250 instead of 400.
    EXPECT_FALSE(history.sample(counters(1100, 60'000), t0 + 100ms));
    ASSERT_EQ(history.samples().size(), 1U);
    EXPECT_EQ(history.samples()[0].packets_sent, 0.0F);  // nothing to compare the first with

    // The frame 0.1 s later took nothing, so the rate runs from the first.
    EXPECT_TRUE(history.sample(counters(1200, 150'000, 4), t0 + 500ms));
    ASSERT_EQ(history.samples().size(), 2U);
    const auto& s = history.samples()[1];
    // Each rate is the counter's growth over 0.5 s: packets sent (1200 - 1000) / 0.5 = 400,
    // received (600 - 500) / 0.5 = 200, dropped 4 / 0.5 = 8, bytes sent 100,000 / 0.5 = 200,000,
    // bytes received (37,500 - 12,500) / 0.5 = 50,000.
    EXPECT_FLOAT_EQ(s.packets_sent, 400.0F);
    EXPECT_FLOAT_EQ(s.packets_received, 200.0F);
    EXPECT_FLOAT_EQ(s.packets_dropped, 8.0F);
    EXPECT_FLOAT_EQ(s.bytes_sent, 200'000.0F);
    EXPECT_FLOAT_EQ(s.bytes_received, 50'000.0F);
    EXPECT_FLOAT_EQ(history.packet_peak(), 400.0F);
    EXPECT_FLOAT_EQ(history.byte_peak(), 200'000.0F);

    // The service started again: its counters went down, which reads as 0
    // for the counters that fell and the next sample counts from there.
    EXPECT_TRUE(history.sample({.packets_sent = 10, .packets_received = 900, .bytes_sent = 5, .bytes_received = 37'500},
                               t0 + 1s));
    const auto& restarted = history.samples()[2];
    EXPECT_EQ(restarted.packets_sent, 0.0F);
    EXPECT_EQ(restarted.packets_dropped, 0.0F);
    EXPECT_EQ(restarted.bytes_sent, 0.0F);
    // Counters are judged one by one: this one rose from 600 to 900 while others fell, so it keeps
    // its real rate of 300 / 0.5 s. The received bytes stayed at 37,500, which is a rate of 0
    // without any fall.
    EXPECT_FLOAT_EQ(restarted.packets_received, 600.0F);
    EXPECT_FLOAT_EQ(restarted.bytes_received, 0.0F);
    EXPECT_TRUE(history.sample({.packets_sent = 110}, t0 + 1500ms));
    // Counted from the restarted value: (110 - 10) / 0.5 s = 200.
    EXPECT_FLOAT_EQ(history.samples()[3].packets_sent, 200.0F);
}

TEST(TrafficHistory, KeepsEightySamplesAndForgetsThePeakOfTheDroppedOne) {
    TrafficHistory history;
    const platform::runtime::Instant t0{std::chrono::seconds(100)};
    auto at = [&](int i) { return t0 + i * 200ms; };
    // The first sample holds both peaks; the rest fall slowly.
    history.append({.at = at(0), .packets_sent = 900, .bytes_received = 9000});
    for (int i = 1; i < 80; ++i) {
        history.append({.at = at(i), .packets_received = 500.0F - i, .bytes_sent = 5000.0F - i});
    }
    ASSERT_EQ(history.samples().size(), 80U);
    EXPECT_FLOAT_EQ(history.packet_peak(), 900.0F);
    EXPECT_FLOAT_EQ(history.byte_peak(), 9000.0F);

    // The 81st sample pushes out the one at at(0) that held both peaks. Its own rate of 1 is too
    // small to be a peak, so the peaks must come from the samples still kept: the one at at(1),
    // with 500 - 1 and 5000 - 1.
    history.append({.at = at(80), .packets_sent = 1});
    ASSERT_EQ(history.samples().size(), 80U);
    EXPECT_EQ(history.samples().front().at, at(1));
    EXPECT_FLOAT_EQ(history.packet_peak(), 499.0F);
    EXPECT_FLOAT_EQ(history.byte_peak(), 4999.0F);

    // A rate that is not a number loses to the others in the peak.
    history.append({.at = at(81), .packets_sent = NAN, .packets_received = 2000, .bytes_sent = NAN});
    EXPECT_FLOAT_EQ(history.packet_peak(), 2000.0F);
    // This append also pushed out the sample at at(1), so the best remaining byte rate is that of
    // at(2), 5000 - 2.
    EXPECT_FLOAT_EQ(history.byte_peak(), 4998.0F);
}

TEST(CheckPickedFile, AcceptsRegularFilesUpToFourGibibytesWithUtf8Names) {
    const test_support::TempFolder folder;
    // ftruncate sets the length without writing data, so on a file system with sparse files the 4
    // GiB cases cost almost no disk space or time.
    auto sparse = [&](const std::string& name, off_t size) {
        const auto path = folder.path() / name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    };
    const auto exact = sparse("four.bin", static_cast<off_t>(kMaxPickedFileBytes));
    const auto over = sparse("over.bin", static_cast<off_t>(kMaxPickedFileBytes + 1));
    const auto small = sparse("Grüße.txt", 12);
    // The byte 0xFF never occurs in valid UTF-8. The file is otherwise an ordinary one of 1 byte,
    // so only its name can get it refused.
    const auto odd_name = sparse("name\xff.bin", 1);
    std::filesystem::create_symlink(small, folder.path() / "link");
    std::filesystem::create_directory(folder.path() / "dir");

    const auto ok = check_picked_file(exact);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size, kMaxPickedFileBytes);
    EXPECT_EQ(ok->name, "four.bin");
    EXPECT_EQ(ok->path, exact);

    const auto linked = check_picked_file(folder.path() / "link");
    ASSERT_TRUE(linked.has_value());
    // The link is followed for the type and size, 12 bytes from the target, while the name stays
    // the link's own.
    EXPECT_EQ(linked->name, "link");
    EXPECT_EQ(linked->size, 12U);
    EXPECT_EQ(check_picked_file(small)->name, "Grüße.txt");

    const struct {
        std::filesystem::path path;
        PickedFileError error;
    } refused[] = {
        {over, PickedFileError::TooLarge},
        {folder.path() / "dir", PickedFileError::NotRegularFile},
        {"/dev/null", PickedFileError::NotRegularFile},
        {folder.path() / "missing", PickedFileError::Unreadable},
        {odd_name, PickedFileError::InvalidName},
    };
    for (const auto& row : refused) {
        const auto result = check_picked_file(row.path);
        // ASSERT rather than EXPECT, because error() may only be read from a result that holds no
        // value.
        ASSERT_FALSE(result.has_value()) << row.path;
        EXPECT_EQ(result.error(), row.error) << row.path;
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::window
