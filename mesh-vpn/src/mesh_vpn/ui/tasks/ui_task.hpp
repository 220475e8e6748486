// The window's rule for a view's background work (`ui_task`): a view starts
// its slow work (checking a Home, pairing) as a task on the service runtime
// and must never show a result that belongs to an older request. Each view
// keeps a generation number and the latest task's cancellation token;
// starting a task supersedes the one before (its token is cancelled before
// the new task runs). A task applies its result only when a single
// compare-and-swap of the view's current-generation cell from its own
// generation to 0 succeeds, so an older result never overwrites a newer
// one, and a task that finds a newer number leaves it alone.
//
// The view and its tasks share only the cell, the token and the window's
// event queue; the view never waits for a task.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::ui::tasks {

using GenerationCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// The view's background work: the latest task's generation (0 before the
// first), the generation of the task still running (0 when none; the task
// holds the same cell and clears it as it ends) and the latest task's
// cancellation token.
struct ViewTaskState {
    std::uint64_t generation = 0;
    GenerationCell current_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::optional<platform::runtime::CancellationToken> token;
};

// While a task runs the cell is non-zero.
bool view_task_running(const ViewTaskState& tasks);

struct UiTaskTicket {
    std::uint64_t generation = 0;
    platform::runtime::CancellationToken token;
};

// The next generation (after the largest 64-bit value comes 1; 0 is never
// produced), written into the cell, with a fresh token kept by the view;
// the previous token is cancelled.
UiTaskTicket next_ui_task_generation(ViewTaskState& view);

// The task's end: true when the cell still held `generation` and now holds
// 0, so the task's result is the one the view wants; false when a newer
// task has started since (its number is left in place).
bool finish_ui_task(const GenerationCell& cell, std::uint64_t generation);

// What a view task is given: its ticket and the view's cell, for
// `finish_ui_task`. The task keeps a copy of the body while it runs.
using UiTaskBody = std::function<platform::runtime::Task<void>(UiTaskTicket ticket, GenerationCell cell)>;

// Takes the next generation and spawns `body` on `runtime`, detached; the
// generation is returned for the view's own records.
std::uint64_t spawn_ui_task(ViewTaskState& view, const platform::runtime::Handle& runtime, const UiTaskBody& body);

}  // namespace korvane::mesh_vpn::ui::tasks
