// A select whose branches are dropped by their executor (destroyed instead
// of resumed, as a guard that refuses a flow's next step does) still lets
// its caller go: nothing keeps the caller's frame alive through a cycle.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>

#include <memory>

namespace korvane::platform::runtime {
namespace {

using namespace std::chrono_literals;

// Runs handlers on an io_context until `drop` is set, then destroys them.
class DroppingExecutor {
public:
    DroppingExecutor(asio::io_context::executor_type inner, std::shared_ptr<bool> drop)
        : inner_(inner), drop_(std::move(drop)) {}

    template <class F>
    void execute(F&& f) const {
        asio::post(inner_, [f = std::forward<F>(f), drop = drop_]() mutable {
            if (!*drop) f();
        });
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    DroppingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    friend bool operator==(const DroppingExecutor& a, const DroppingExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.drop_ == b.drop_;
    }
    friend bool operator!=(const DroppingExecutor& a, const DroppingExecutor& b) noexcept { return !(a == b); }

private:
    asio::io_context::executor_type inner_;
    std::shared_ptr<bool> drop_;
};

// Sets its flag when the frame that holds it goes.
struct FrameGone {
    std::shared_ptr<bool> gone;
    ~FrameGone() {
        if (gone) *gone = true;
    }
};

Task<void> wait_in_select(Notify wake, std::shared_ptr<ManualClock> clock, std::shared_ptr<bool> gone,
                          std::shared_ptr<bool> returned) {
    FrameGone sentinel{std::move(gone)};
    co_await select(wake.notified(), clock->sleep(1h));
    *returned = true;
}

TEST(Select, DroppedBranchesReleaseTheirCaller) {
    for (bool started : {true, false}) {
        SCOPED_TRACE(started ? "branches waiting" : "branches not yet started");
        asio::io_context io;
        auto drop = std::make_shared<bool>(false);
        auto gone = std::make_shared<bool>(false);
        auto returned = std::make_shared<bool>(false);
        auto clock = ManualClock::create();
        Notify wake;
        asio::co_spawn(DroppingExecutor(io.get_executor(), drop), wait_in_select(wake, clock, gone, returned),
                       asio::detached);
        if (started) io.run_one();  // the caller starts its branches
        while (started && io.poll_one() > 0) {
        }
        *drop = true;
        wake.notify_one();
        io.restart();
        io.run();
        EXPECT_FALSE(*returned);
        EXPECT_TRUE(*gone);
        EXPECT_EQ(clock->sleepers(), 0u);
    }
}

}  // namespace
}  // namespace korvane::platform::runtime
