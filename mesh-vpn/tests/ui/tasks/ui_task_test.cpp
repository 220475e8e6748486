// The generation rule of a view's background tasks: two checks started on
// one view finish in every order the runtime can give them, and only the
// newest one's result is ever applied; the wrap after the largest
// generation; the running flag the add-home panel reads.
#include "mesh_vpn/ui/tasks/ui_task.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::ui::tasks {
namespace {

namespace rt = platform::runtime;

// A check that waits until the test lets it finish, then applies its
// result to the view only when it is still the view's current task.
struct Check {
    std::optional<rt::oneshot::Sender<std::uint64_t>> release;
    bool ended = false;
};

TEST(UiTask, OnlyTheNewestOfTwoChecksIsAppliedInEveryInterleaving) {
    std::mt19937_64 random(0x1a2b3c);
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        rt::Runtime runtime{rt::Runtime::current_thread("ui-task")};
        ViewTaskState view;
        std::vector<std::uint64_t> applied;
        std::vector<rt::CancellationToken> tokens;
        Check checks[2];
        bool second_started = false;
        // Whether the first check reached its end before the second began.
        bool first_ran_alone = false;

        auto start_check = [&](int which) {
            auto [sender, receiver] = rt::oneshot::channel<std::uint64_t>();
            checks[which].release.emplace(std::move(sender));
            spawn_ui_task(view, runtime.handle(),
                          [&, which, receiver = std::make_shared<decltype(receiver)>(std::move(receiver))](
                              UiTaskTicket ticket, GenerationCell cell) mutable -> rt::Task<void> {
                              tokens.push_back(ticket.token);
                              auto result = co_await receiver->receive();
                              if (which == 0) first_ran_alone = !second_started;
                              if (result && finish_ui_task(cell, ticket.generation)) applied.push_back(*result);
                              checks[which].ended = true;
                          });
        };

        // The steps in a random order: the second check starts at some
        // point; each check finishes at some point after its start, with
        // the runtime running a random number of times in between.
        start_check(0);
        std::vector<int> steps = {0, 1, 2};  // 0: finish first, 1: start second, 2: finish second
        std::shuffle(steps.begin(), steps.end(), random);
        if (std::find(steps.begin(), steps.end(), 2) < std::find(steps.begin(), steps.end(), 1))
            std::swap(*std::find(steps.begin(), steps.end(), 2), *std::find(steps.begin(), steps.end(), 1));
        for (int step : steps) {
            if (random() % 2) runtime.run_until_idle();
            switch (step) {
                case 0: (void)std::move(*checks[0].release).send(1); break;
                case 1:
                    second_started = true;
                    start_check(1);
                    break;
                default: (void)std::move(*checks[1].release).send(2); break;
            }
            if (random() % 2) runtime.run_until_idle();
        }
        runtime.run_until_idle();
        ASSERT_TRUE(checks[0].ended && checks[1].ended);

        // The first check's result counts only when it ended before the
        // second started; the second's always lands, and last.
        const std::vector<std::uint64_t> expected =
            first_ran_alone ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{2};
        EXPECT_EQ(applied, expected);
        // Starting the second cancelled the first's token, not its own.
        ASSERT_EQ(tokens.size(), 2u);
        EXPECT_TRUE(tokens[0].is_cancelled());
        EXPECT_FALSE(tokens[1].is_cancelled());
        EXPECT_FALSE(view_task_running(view));
        EXPECT_EQ(view.generation, 2u);
    }
}

TEST(UiTask, GenerationsNeverProduceZeroAndALateTaskLeavesTheNewerNumber) {
    ViewTaskState view;
    const auto first = next_ui_task_generation(view);
    EXPECT_EQ(first.generation, 1u);
    EXPECT_TRUE(view_task_running(view));
    const auto second = next_ui_task_generation(view);
    EXPECT_TRUE(first.token.is_cancelled());
    EXPECT_EQ(view.current_generation->load(), 2u);
    EXPECT_FALSE(finish_ui_task(view.current_generation, first.generation));
    EXPECT_EQ(view.current_generation->load(), 2u);
    EXPECT_TRUE(finish_ui_task(view.current_generation, second.generation));
    EXPECT_FALSE(view_task_running(view));
    EXPECT_FALSE(finish_ui_task(view.current_generation, second.generation));

    view.generation = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(next_ui_task_generation(view).generation, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(next_ui_task_generation(view).generation, 1u);
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::tasks
