// The stop signal watch in this test's own process: SIGTERM and SIGINT
// each cancel the service token, and a token cancelled elsewhere ends the
// watch without a signal. (A whole service stopped by `kill` runs in
// mesh_only_service_test.cpp.)
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/logging/test_sink.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::service::run {
namespace {

namespace rt = platform::runtime;

// Hands the single thread back 64 times, so that a task spawned just before gets turns to run up
// to its wait.
rt::Task<void> settle() {
    for (int i = 0; i < 64; ++i)
        co_await rt::yield_now();
}

class ShutdownSignalWatch : public ::testing::TestWithParam<int> {};

// The parameter is the number of the signal that the process sends to itself.
TEST_P(ShutdownSignalWatch, CancelsTheServiceTokenOnTheSignal) {
    platform::logging::TestSink sink{"mesh_vpn::service=info"};
    rt::Runtime runtime(rt::Runtime::current_thread("signal-watch-test"));
    rt::CancellationToken service;
    // The coroutine reaches its captures through the lambda object, a temporary that lives to the
    // end of this statement; block_on finishes the coroutine before that.
    auto ended = runtime.block_on([&]() -> rt::Task<void> {
        auto watch = rt::spawn(run_shutdown_signal_watch(service));
        // Without these turns the signal could arrive before the watch has run, and the default
        // action of SIGINT and SIGTERM ends the process.
        co_await settle();
        // EXPECT rather than ASSERT, whose plain return does not compile in a coroutine.
        EXPECT_FALSE(service.is_cancelled());
        ::kill(::getpid(), GetParam());
        (void)co_await watch.join();
    }());
    ASSERT_TRUE(ended);
    EXPECT_TRUE(service.is_cancelled());
    // Also keeps the loop below from passing without having checked an event.
    ASSERT_EQ(sink.count("mesh_vpn::service", kShutdownSignalText), 1u);
    for (const auto& event : sink.events()) {
        if (event.message != kShutdownSignalText) continue;
        EXPECT_EQ(event.field("signal"), shutdown_signal_name(GetParam()));
    }
}

// The test name drops the first three characters of the signal's name.
INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalWatch, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(shutdown_signal_name(info.param)).substr(3); });

TEST(ShutdownSignalWatchEnd, EndsWhenTheTokenIsCancelledElsewhere) {
    platform::logging::TestSink sink{"mesh_vpn::service=info"};
    rt::Runtime runtime(rt::Runtime::current_thread("signal-watch-test"));
    rt::CancellationToken service;
    auto ended = runtime.block_on([&]() -> rt::Task<void> {
        auto watch = rt::spawn(run_shutdown_signal_watch(service));
        // Lets the watch start first, so the cancellation meets a running watch.
        co_await settle();
        service.cancel();
        (void)co_await watch.join();
    }());
    ASSERT_TRUE(ended);
    EXPECT_EQ(sink.count("mesh_vpn::service", kShutdownSignalText), 0u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::service::run
