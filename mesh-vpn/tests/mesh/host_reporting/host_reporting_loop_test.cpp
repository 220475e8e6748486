// The reporting loop on a manual clock: the first report at once, the 60 s
// period, the back-off of failed reports and its reset, the 5 s window after
// a reporting change, registry changes reporting at once, the stop signal
// and the closing of either change channel.
// Where g++ 12 inlines the join of a spawned task into its caller, it takes
// Asio's recycling frame allocator (in the runtime's headers) for a
// mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "platform/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "mesh_vpn/mesh/host_reporting/host_reporting.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::mesh::host_reporting {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

class ReportingLoopTest : public ::testing::Test {
protected:
    // Starts the loop with reports that take the scripted outcomes in turn
    // (accepted once the script runs out).
    void start(std::deque<ReportOutcome> script) {
        script_ = std::move(script);
        auto report = [this]() -> rt::Task<ReportOutcome> {
            reports.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - origin).count());
            if (script_.empty()) co_return ReportAccepted{};
            auto next = std::move(script_.front());
            script_.pop_front();
            co_return next;
        };
        task.emplace(runtime.spawn(run_reporting_loop(*clock, reporting.second, registry.second, stop, report)));
        runtime.run_until_idle();
    }

    // Moves the clock to `second` after the start, one sleeper at a time.
    void run_to(long second) {
        const auto target = origin + std::chrono::seconds(second);
        while (auto wake = clock->next_wake()) {
            if (*wake > target) break;
            clock->advance(*wake - clock->now());
            runtime.run_until_idle();
        }
        if (clock->now() < target) clock->advance(target - clock->now());
        runtime.run_until_idle();
    }

    static ReportOutcome failure() { return errors::ServiceError{errors::ServiceError::State{"unreachable"}}; }

    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    rt::Instant origin = clock->now();
    rt::Runtime runtime{rt::Runtime::current_thread("host-reporting")};
    std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> reporting =
        rt::watch::channel<std::uint64_t>(0);
    std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> registry =
        rt::watch::channel<std::uint64_t>(0);
    rt::CancellationToken stop;
    std::optional<rt::JoinHandle<std::expected<void, errors::ServiceError>>> task;
    std::vector<long> reports;

private:
    std::deque<ReportOutcome> script_;
};

TEST_F(ReportingLoopTest, FailuresBackOffToAMinuteAndAnAcceptedReportResetsTheDelay) {
    start({failure(), failure(), failure(), failure(), failure(), failure(), ReportAccepted{}, failure()});
    run_to(400);
    // Waits of 5, 10, 20, 40, 60 and 60 s; then the minute after the
    // accepted report; then 5 s again after the next failure.
    const std::vector<long> expected = {0, 5, 15, 35, 75, 135, 195, 255, 260, 320, 380};
    EXPECT_EQ(reports, expected);
}

TEST_F(ReportingLoopTest, RepeatAtOnceRunsTheNextReportWithoutWaiting) {
    start({ReportRepeatAtOnce{}, ReportRepeatAtOnce{}, failure(), ReportRepeatAtOnce{}, failure()});
    run_to(30);
    // The repeat also resets the failure delay: both failures wait 5 s.
    const std::vector<long> expected = {0, 0, 0, 5, 5, 10};
    EXPECT_EQ(reports, expected);
}

TEST_F(ReportingLoopTest, ReportingChangeBringsTheReportForwardToFiveSecondsAndMergesLaterChanges) {
    start({});
    run_to(20);
    reporting.first.send_replace(1);
    runtime.run_until_idle();
    run_to(23);
    // A second change inside the window moves nothing.
    reporting.first.send_replace(2);
    runtime.run_until_idle();
    run_to(24);
    EXPECT_EQ(reports, (std::vector<long>{0}));
    run_to(25);
    EXPECT_EQ(reports, (std::vector<long>{0, 25}));
    // A change when the next report is already due sooner keeps it.
    run_to(83);
    reporting.first.send_replace(3);
    runtime.run_until_idle();
    run_to(85);
    EXPECT_EQ(reports, (std::vector<long>{0, 25, 85}));
}

TEST_F(ReportingLoopTest, RegistryChangeReportsAtOnceAndStopEndsTheWaitWithSuccess) {
    start({});
    run_to(10);
    registry.first.send_replace(1);
    runtime.run_until_idle();
    EXPECT_EQ(reports, (std::vector<long>{0, 10}));
    run_to(69);
    EXPECT_EQ(reports.size(), 2u);
    stop.cancel();
    runtime.run_until_idle();
    auto ended = task->try_join();
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE(**ended);
}

TEST_F(ReportingLoopTest, ClosedChangeChannelEndsTheTaskWithItsError) {
    struct Case {
        bool reporting_closes;
        std::string_view message;
    };
    for (const auto& c : {Case{true, "service state error: Korvane reporting change channel closed"},
                          Case{false, "service state error: Korvane device registry change channel closed"}}) {
        SCOPED_TRACE(c.message);
        reporting = rt::watch::channel<std::uint64_t>(0);
        registry = rt::watch::channel<std::uint64_t>(0);
        start({});
        { auto gone = std::move(c.reporting_closes ? reporting.first : registry.first); }
        runtime.run_until_idle();
        auto ended = task->try_join();
        ASSERT_TRUE(ended && *ended);
        ASSERT_FALSE(**ended);
        EXPECT_EQ(errors::to_string((*ended)->error()), c.message);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::mesh::host_reporting
