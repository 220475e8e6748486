#include "corvat/file_transfer/task/file_transfer_task.hpp"

#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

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

// What a wait took from an input before the task could look at the inputs
// above it: several may have become ready while it slept, and they are still
// served in priority order, the taken one at its own rank.
struct HeldInputs {
    std::optional<std::expected<std::uint8_t, runtime::RecvError>> stop;
    std::optional<std::expected<void, runtime::RecvError>> peers;
    std::optional<std::expected<void, runtime::RecvError>> receive_enabled;
    // An inner none: the queue closed.
    std::optional<std::optional<context::TransferCommand>> command;
    std::optional<std::optional<lanes::ChunkReport>> report;
    std::optional<std::optional<io::IoResult>> result;
    std::optional<std::optional<context::InboundTransferFrame>> frame;
};

// The next item of a queue, the held one first.
template <class T>
std::expected<T, runtime::TryRecvError> take_next(std::optional<std::optional<T>>& held,
                                                  runtime::mpsc::Receiver<T>& queue) {
    if (!held) return queue.try_receive();
    std::optional<T> item = std::move(*held);
    held.reset();
    if (!item) return std::unexpected(runtime::TryRecvError::closed);
    return std::move(*item);
}

// Whether a watched value changed (true), its sender is gone (false), or
// neither (none).
template <class T>
std::optional<bool> watched_change(std::optional<std::expected<void, runtime::RecvError>>& held,
                                   runtime::watch::Receiver<T>& watched) {
    if (held) {
        const bool changed = held->has_value();
        held.reset();
        return changed;
    }
    auto changed = watched.has_changed();
    if (!changed) return false;
    if (*changed) return true;
    return std::nullopt;
}

// Serves the first input that is ready, in priority order, without waiting;
// none when nothing is ready.
std::optional<Step> serve_ready(TransferContext& ctx, TransferTaskInputs& in, HeldInputs& held) {
    if (held.stop) {
        auto stop = *held.stop;
        held.stop.reset();
        return stop ? Stopping{*stop} : kEngineGone;
    }
    if (auto stop = in.stop.try_receive())
        return Stopping{*stop};
    else if (stop.error() == runtime::TryRecvError::closed)
        return kEngineGone;

    if (auto changed = watched_change(held.peers, in.peers)) {
        if (!*changed) return kEngineGone;
        ctx.begin_step();
        ctx.replace_transfer_peers(in.peers.borrow_and_update());
        return Served{};
    }
    if (auto changed = watched_change(held.receive_enabled, in.receive_enabled)) {
        if (!*changed) return kEngineGone;
        ctx.begin_step();
        ctx.set_receive_enabled(in.receive_enabled.borrow_and_update());
        return Served{};
    }
    if (auto command = take_next(held.command, in.commands)) {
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
    if (auto report = take_next(held.report, in.lane_reports)) {
        ctx.begin_step();
        ctx.note_chunk_sent(*report);
        return Served{};
    }
    if (auto result = take_next(held.result, in.io_results)) {
        ctx.begin_step();
        ctx.handle_transfer_event(std::move(*result));
        return Served{};
    }
    if (auto frame = take_next(held.frame, in.inbound)) {
        ctx.begin_step();
        ctx.dispatch_transfer_frame(frame->peer, frame->bytes);
        return Served{};
    } else if (frame.error() == runtime::TryRecvError::closed) {
        return kEngineGone;
    }
    return std::nullopt;
}

// The deadline timer's branch: due at the earliest deadline, or never.
runtime::Task<void> deadline_timer(runtime::Clock& clock, std::optional<runtime::Instant> at) {
    if (at) {
        co_await clock.sleep_until(*at);
        co_return;
    }
    runtime::Notify never;
    co_await never.notified();
}

// Sleeps until an input is ready; what the wait took is held for
// `serve_ready`.
runtime::Task<void> wait_for_input(TransferContext& ctx, TransferTaskInputs& in, HeldInputs& held) {
    auto stop = in.stop.receive();
    auto peers = in.peers.changed();
    auto enabled = in.receive_enabled.changed();
    auto command = in.commands.receive();
    auto timer = deadline_timer(ctx.clock(), ctx.next_deadline());
    auto report = in.lane_reports.receive();
    auto result = in.io_results.receive();
    auto frame = in.inbound.receive();
    auto ready = co_await runtime::select(std::move(stop), std::move(peers), std::move(enabled), std::move(command),
                                          std::move(timer), std::move(report), std::move(result), std::move(frame));
    switch (ready.index()) {
        case 0: held.stop = std::get<0>(ready); break;
        case 1: held.peers = std::get<1>(ready); break;
        case 2: held.receive_enabled = std::get<2>(ready); break;
        case 3: held.command = std::move(std::get<3>(ready)); break;
        case 4: break;  // the deadline is looked at by time
        case 5: held.report = std::get<5>(ready); break;
        case 6: held.result = std::move(std::get<6>(ready)); break;
        default: held.frame = std::move(std::get<7>(ready)); break;
    }
}

runtime::Task<void> stop_file_transfer_task(TransferContext& ctx, TransferTaskInputs& in, HeldInputs& held,
                                            std::uint8_t reason) {
    // No command is taken any more; of those already queued (a held one
    // first) only a verdict on a received file is still carried out.
    in.commands.close();
    while (auto command = take_next(held.command, in.commands)) {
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
    HeldInputs held;
    std::uint8_t reason = context::reason::kEngineGone;
    for (;;) {
        std::optional<Step> step = serve_ready(ctx, inputs, held);
        if (!step) {
            co_await wait_for_input(ctx, inputs, held);
            continue;
        }
        if (ctx.take_changed()) ctx.observer().transfers_changed();
        if (const auto* stopping = std::get_if<Stopping>(&*step)) {
            reason = stopping->reason;
            break;
        }
    }
    co_await stop_file_transfer_task(ctx, inputs, held, reason);
}

}  // namespace korvane::corvat::file_transfer::task
