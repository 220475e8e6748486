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

// Serves the first input that is ready, in priority order, without waiting;
// none when nothing is ready.
std::optional<Step> serve_ready(TransferContext& ctx, TransferTaskInputs& in) {
    if (auto stop = in.stop.try_receive())
        return Stopping{*stop};
    else if (stop.error() == runtime::TryRecvError::closed)
        return kEngineGone;

    auto peers = in.peers.has_changed();
    if (!peers) return kEngineGone;
    if (*peers) {
        ctx.begin_step();
        ctx.replace_transfer_peers(in.peers.borrow_and_update());
        return Served{};
    }
    auto enabled = in.receive_enabled.has_changed();
    if (!enabled) return kEngineGone;
    if (*enabled) {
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

// The deadline timer's branch: due at the earliest deadline, or never.
runtime::Task<void> deadline_timer(runtime::Clock& clock, std::optional<runtime::Instant> at) {
    if (at) {
        co_await clock.sleep_until(*at);
        co_return;
    }
    runtime::Notify never;
    co_await never.notified();
}

// Waits until an input is ready and serves the one that is; when several
// become ready at once, the earliest in priority order wins.
runtime::Task<Step> serve_next(TransferContext& ctx, TransferTaskInputs& in) {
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
    ctx.begin_step();
    switch (ready.index()) {
        case 0: {
            auto& reason = std::get<0>(ready);
            co_return reason ? Step(Stopping{*reason}) : Step(kEngineGone);
        }
        case 1:
            if (!std::get<1>(ready)) co_return kEngineGone;
            ctx.replace_transfer_peers(in.peers.borrow_and_update());
            co_return Served{};
        case 2:
            if (!std::get<2>(ready)) co_return kEngineGone;
            ctx.set_receive_enabled(in.receive_enabled.borrow_and_update());
            co_return Served{};
        case 3:
            if (!std::get<3>(ready)) co_return kEngineGone;
            ctx.apply_transfer_command(std::move(*std::get<3>(ready)));
            co_return Served{};
        case 4: ctx.run_due_deadlines(); co_return Served{};
        case 5:
            // The context holds a sender of both its own queues: they never close here.
            if (auto& chunk = std::get<5>(ready)) ctx.note_chunk_sent(*chunk);
            co_return Served{};
        case 6:
            if (auto& io = std::get<6>(ready)) ctx.handle_transfer_event(std::move(*io));
            co_return Served{};
        default: break;
    }
    auto& inbound = std::get<7>(ready);
    if (!inbound) co_return kEngineGone;
    ctx.dispatch_transfer_frame(inbound->peer, inbound->bytes);
    co_return Served{};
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
        if (!step) step = co_await serve_next(ctx, inputs);
        if (ctx.take_changed()) ctx.observer().transfers_changed();
        if (const auto* stopping = std::get_if<Stopping>(&*step)) {
            reason = stopping->reason;
            break;
        }
    }
    co_await stop_file_transfer_task(ctx, inputs, reason);
}

}  // namespace korvane::corvat::file_transfer::task
