// A select whose branches are dropped by their executor (destroyed instead
// of resumed, as a guard that refuses a flow's next step does) still lets
// its caller go: nothing keeps the caller's frame alive through a cycle.
#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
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
    explicit FrameGone(std::shared_ptr<bool> flag) : gone(std::move(flag)) {}
    FrameGone(FrameGone&& other) noexcept : gone(std::move(other.gone)) {}
    ~FrameGone() {
        if (gone) *gone = true;
    }
    std::shared_ptr<bool> gone;
};

Task<void> wait_in_select([[maybe_unused]] FrameGone sentinel, Notify wake, std::shared_ptr<ManualClock> clock,
                          std::shared_ptr<bool> returned) {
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
        asio::cancellation_signal cancel;
        asio::co_spawn(DroppingExecutor(io.get_executor(), drop),
                       wait_in_select(FrameGone(gone), wake, clock, returned),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // The caller starts its branches, which then wait.
        while (started && io.poll_one() > 0) {
        }
        EXPECT_EQ(clock->sleepers(), started ? 1u : 0u);
        // From now on every resumption is dropped, as once a guard refused;
        // the owner also cancels what still waits.
        *drop = true;
        wake.notify_one();
        cancel.emit(asio::cancellation_type::terminal);
        io.restart();
        io.run();
        EXPECT_FALSE(*returned);
        EXPECT_TRUE(*gone);
        EXPECT_EQ(clock->sleepers(), 0u);
    }
}

}  // namespace
}  // namespace korvane::platform::runtime
