// Dropping the window's service runtime holder: the running VPN is stopped
// as Disconnect stops it, the holder's token is cancelled and the runtime
// stops within five seconds even when a job ignores its cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "mesh_vpn/service/runtime_holder/service_runtime_holder.hpp"

namespace {

using namespace korvane::mesh_vpn;
using namespace std::chrono_literals;
namespace rt = korvane::platform::runtime;
using service::controller::ActiveVpnRun;
using service::controller::VpnControllerState;
using service::runtime_holder::ServiceRuntimeHolder;
using service::runtime_holder::ServiceRuntimeParts;

// A one-shot signal between threads, waited for with a bound.
class Signal {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

struct Rig {
    std::shared_ptr<telemetry::StatusHub> hub = telemetry::new_status_hub();
    std::shared_ptr<VpnControllerState> controller = std::make_shared<VpnControllerState>();
    rt::CancellationToken holder_token;
    std::shared_ptr<Signal> stopped = std::make_shared<Signal>();

    std::unique_ptr<ServiceRuntimeHolder> holder() {
        return std::make_unique<ServiceRuntimeHolder>(
            ServiceRuntimeParts{std::make_unique<rt::Runtime>(rt::Runtime::multi_thread(2, "mesh-vpn")), hub,
                                controller, holder_token, [stopped = stopped] { stopped->raise(); }});
    }
};

std::chrono::steady_clock::duration time_to_drop(std::unique_ptr<ServiceRuntimeHolder>& holder) {
    const auto start = std::chrono::steady_clock::now();
    holder.reset();
    return std::chrono::steady_clock::now() - start;
}

TEST(ServiceRuntimeHolder, DropStopsTheRunningVpnAndAStuckRuntimeWithinFiveSeconds) {
    Rig rig;
    auto holder = rig.holder();
    const rt::CancellationToken run_token;
    rig.controller->run = ActiveVpnRun{run_token};
    auto runtime = holder->handle();
    ASSERT_TRUE(runtime);

    // The VPN's service task waits for its stop; a blocking job ignores
    // every cancellation for up to 30 s.
    auto run = runtime->spawn([](rt::CancellationToken stop) -> rt::Task<void> {
        auto cancelled = stop.cancelled();
        co_await std::move(cancelled);
    }(run_token));
    auto release = std::make_shared<Signal>();
    auto started = std::make_shared<Signal>();
    auto stuck = runtime->spawn_blocking([release, started] {
        started->raise();
        release->wait_for(30s);
    });
    ASSERT_TRUE(started->wait_for(5s));

    const auto took = time_to_drop(holder);
    // The stop limit, plus room for a busy shared machine to schedule the
    // stopping thread.
    EXPECT_LT(took, 5500ms);
    EXPECT_GE(took, 5s) << "the stuck job held the runtime for the whole limit";
    const auto status = telemetry::read_status_snapshot(*rig.hub);
    EXPECT_EQ(status.phase, 3);
    EXPECT_EQ(status.status_text, "Stopping VPN");
    EXPECT_TRUE(run_token.is_cancelled());
    EXPECT_TRUE(rig.holder_token.is_cancelled());

    // Released, the job ends and the runtime finishes its stop.
    EXPECT_FALSE(rig.stopped->wait_for(0ms));
    release->raise();
    EXPECT_TRUE(rig.stopped->wait_for(10s));
}

TEST(ServiceRuntimeHolder, DropWithoutAVpnCancelsTheTokenAndStopsTheRuntime) {
    Rig rig;
    auto holder = rig.holder();
    auto runtime = holder->handle();
    ASSERT_TRUE(runtime);
    // A view's background task that stops on the holder's token.
    auto view_ended = std::make_shared<std::atomic<bool>>(false);
    auto view =
        runtime->spawn([](rt::CancellationToken token, std::shared_ptr<std::atomic<bool>> ended) -> rt::Task<void> {
            auto cancelled = token.cancelled();
            co_await std::move(cancelled);
            ended->store(true);
        }(rig.holder_token, view_ended));

    EXPECT_LT(time_to_drop(holder), 5s);
    EXPECT_TRUE(rig.holder_token.is_cancelled());
    EXPECT_TRUE(rig.stopped->wait_for(0ms)) << "stopped before the drop returned";
    const auto status = telemetry::read_status_snapshot(*rig.hub);
    EXPECT_EQ(status.phase, 0);
    EXPECT_EQ(status.status_text, "Ready") << "no VPN ran, so nothing was stopped";
}

TEST(ServiceRuntimeHolder, SecondShutdownFindsNothingToStop) {
    Rig rig;
    auto holder = rig.holder();
    shutdown_service_runtime(*holder);
    EXPECT_FALSE(holder->handle());
    EXPECT_TRUE(rig.stopped->wait_for(0ms));
    EXPECT_LT(time_to_drop(holder), 1s);
}

}  // namespace
