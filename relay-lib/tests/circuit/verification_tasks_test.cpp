#include "relay/circuit/circuit_manager.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::relay::circuit {
namespace {

using platform::runtime::Notify;
using platform::runtime::Runtime;
using platform::runtime::Task;

TEST(VerificationTasks, ShutdownAbortsEveryProbeAndMayRepeat) {
    Runtime rt(Runtime::current_thread());
    auto outcome = rt.block_on([]() -> Task<void> {
        auto manager =
            new_circuit_manager(std::make_shared<config::NetworkConfig>(), platform::runtime::ManualClock::create());
        auto never = std::make_shared<Notify>();
        for (int i = 0; i < 3; ++i)
            manager->verification_tasks.start(
                [](std::shared_ptr<Notify> wait) -> Task<void> { co_await wait->notified(); }(never));
        abort_background_tasks(manager);
        abort_background_tasks(manager);
        int cancelled = 0;
        for (;;) {
            auto result = co_await manager->verification_tasks.join_next();
            if (!result) break;
            cancelled += result->error().is_cancelled();
        }
        EXPECT_EQ(cancelled, 3);
        abort_background_tasks(nullptr);
    }());
    EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace korvane::relay::circuit
