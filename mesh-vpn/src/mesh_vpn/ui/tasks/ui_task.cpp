/*
 * Numbers a view's tasks and spawns them detached. spawn_ui_task draws a ticket, copies the body
 * into a coroutine together with the view's cell, and returns the number. A body that calls
 * finish_ui_task at its end learns there whether its result still counts.
 */
#include "mesh_vpn/ui/tasks/ui_task.hpp"

#include <limits>
#include <utility>

namespace korvane::mesh_vpn::ui::tasks {

namespace rt = platform::runtime;

bool view_task_running(const ViewTaskState& tasks) {
    return tasks.current_generation && tasks.current_generation->load(std::memory_order_acquire) != 0;
}

UiTaskTicket next_ui_task_generation(ViewTaskState& view) {
    view.generation = view.generation == std::numeric_limits<std::uint64_t>::max() ? 1 : view.generation + 1;
    if (!view.current_generation) view.current_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Stored before the old token is cancelled, so a task that wakes on its cancellation already
    // finds the newer number and its finish_ui_task fails.
    view.current_generation->store(view.generation, std::memory_order_release);
    rt::CancellationToken token;
    if (auto previous = std::exchange(view.token, token)) previous->cancel();
    return {view.generation, std::move(token)};
}

bool finish_ui_task(const GenerationCell& cell, std::uint64_t generation) {
    std::uint64_t expected = generation;
    return cell && cell->compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

namespace {

// Keeps its own copy of the body for the task's whole run, so a body whose
// coroutine reads its callable's captures finds them still there.
rt::Task<void> run_ui_task(UiTaskBody body, UiTaskTicket ticket, GenerationCell cell) {
    auto task = body(std::move(ticket), std::move(cell));
    co_await std::move(task);
}

}  // namespace

std::uint64_t spawn_ui_task(ViewTaskState& view, const rt::Handle& runtime, const UiTaskBody& body) {
    UiTaskTicket ticket = next_ui_task_generation(view);
    // Read out before the ticket is moved into the coroutine's arguments.
    const std::uint64_t generation = ticket.generation;
    (void)runtime.spawn(run_ui_task(body, std::move(ticket), view.current_generation));
    return generation;
}

}  // namespace korvane::mesh_vpn::ui::tasks
