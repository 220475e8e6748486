#include "corvat/file_transfer/task/file_transfer_task.hpp"

#include "platform/runtime/first_of.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::corvat::file_transfer::task {

namespace {

using context::TransferContext;

// What serving one input came to.
struct Served {};
struct Stopping {
    std::uint8_t reason;
};
using Step = std::variant<Served, Stopping>;

constexpr Stopping kEngineGone{context::reason::kEngineGone};

// Whether a watched value changed (true), its sender is gone (false), or
// neither (none).
template <class T>
std::optional<bool> watched_change(runtime::watch::Receiver<T>& watched) {
    auto changed = watched.has_changed();
    if (!changed) return false;
    if (*changed) return true;
    return std::nullopt;
}

// Serves the first input that is ready, in priority order, without waiting;
// none when nothing is ready.
std::optional<Step> serve_ready(TransferContext& ctx, TransferTaskInputs& in) {
    if (auto stop = in.stop.try_receive())
        return Stopping{*stop};
    else if (stop.error() == runtime::TryRecvError::closed)
        return kEngineGone;

    if (auto changed = watched_change(in.peers)) {
        if (!*changed) return kEngineGone;
        ctx.begin_step();
        ctx.replace_transfer_peers(in.peers.borrow_and_update());
        return Served{};
    }
    if (auto changed = watched_change(in.receive_enabled)) {
        if (!*changed) return kEngineGone;
        ctx.begin_step();
        ctx.set_receive_enabled(in.receive_enabled.borrow_and_update());
        return Served{};
    }
    if (auto command = in.commands.try_receive()) {
        ctx.begin_step();
        ctx.apply_transfer_command(std::move(*command));
        return Served{};
    } else if (command.error() == runtime::TryRecvError::closed) {
        return kEngineGone;
    }
    if (auto due = ctx.next_deadline(); due && *due <= ctx.clock().now()) {
        ctx.begin_step();
        ctx.run_due_deadlines();
        return Served{};
    }
    // The context holds a sender of both its own queues: they never close here.
    if (auto report = in.lane_reports.try_receive()) {
        ctx.begin_step();
        ctx.note_chunk_sent(*report);
        return Served{};
    }
    if (auto result = in.io_results.try_receive()) {
        ctx.begin_step();
        ctx.handle_transfer_event(std::move(*result));
        return Served{};
    }
    if (auto frame = in.inbound.try_receive()) {
        ctx.begin_step();
        ctx.dispatch_transfer_frame(frame->peer, frame->bytes);
        return Served{};
    } else if (frame.error() == runtime::TryRecvError::closed) {
        return kEngineGone;
    }
    return std::nullopt;
}

// Sleeps until an input is ready, without a task per input: the sources
// take nothing, so `serve_ready` still serves what became ready meanwhile
// in priority order.
runtime::Task<void> wait_for_input(TransferContext& ctx, TransferTaskInputs& in) {
    using Alarm = decltype(ctx.clock().alarm_source(runtime::Instant{}));
    std::optional<Alarm> alarm;
    if (const auto due = ctx.next_deadline()) alarm.emplace(ctx.clock().alarm_source(*due));
    co_await runtime::first_of(in.stop.ready_source(), in.peers.change_source(), in.receive_enabled.change_source(),
                               in.commands.ready_source(), runtime::optional_source(std::move(alarm)),
                               in.lane_reports.ready_source(), in.io_results.ready_source(), in.inbound.ready_source());
}

runtime::Task<void> stop_file_transfer_task(TransferContext& ctx, TransferTaskInputs& in, std::uint8_t reason) {
    // No command is taken any more; of those already queued only a verdict
    // on a received file is still carried out.
    in.commands.close();
    while (auto command = in.commands.try_receive()) {
        ctx.begin_step();
        if (TransferContext::is_verdict(*command))
            ctx.apply_transfer_command(std::move(*command));
        else
            ctx.drop_transfer_command(std::move(*command), reason);
    }
    ctx.begin_step();
    ctx.end_every_transfer(reason);
    if (ctx.take_changed()) ctx.observer().transfers_changed();
    // Closed lanes still send the Stop frames they hold, then end.
    ctx.stop_lanes();
    co_await ctx.join_lanes();
}

}  // namespace

runtime::Task<void> run_file_transfer_task(std::unique_ptr<TransferContext> context, TransferTaskInputs inputs) {
    TransferContext& ctx = *context;
    std::uint8_t reason = context::reason::kEngineGone;
    for (;;) {
        std::optional<Step> step = serve_ready(ctx, inputs);
        if (!step) {
            co_await wait_for_input(ctx, inputs);
            continue;
        }
        if (ctx.take_changed()) ctx.observer().transfers_changed();
        if (const auto* stopping = std::get_if<Stopping>(&*step)) {
            reason = stopping->reason;
            break;
        }
    }
    co_await stop_file_transfer_task(ctx, inputs, reason);
}

}  // namespace korvane::corvat::file_transfer::task
