#include "relay/transport/batched_uni_sender/batch_worker.hpp"

#include <optional>

#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/first_of.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_set.hpp"
#include "relay/transport/batch_sender_error.hpp"

namespace korvane::relay::transport {

namespace {

namespace rt = platform::runtime;

using InFlight = rt::TaskSet<StreamBatchOutcome>;
using Completed = std::optional<rt::JoinResult<StreamBatchOutcome>>;

// The send of one batch, whose outcome always names its destination: a
// send that ended by an exception lost its messages (their producers see
// "batch sender stopped before delivery"), yet the destination must still
// be released.
rt::Task<StreamBatchOutcome> send_taken_batch(std::shared_ptr<BatchedUniSender> sender, TakenBatch batch) {
    BatchDestination destination = batch.destination;
    try {
        auto send = send_stream_batch(std::move(sender), std::move(batch.destination), std::move(batch.messages));
        co_return co_await std::move(send);
    } catch (...) {
    }
    co_return StreamBatchOutcome{
        std::move(destination), {}, std::unexpected(AnyError(BatchSenderError::StoppedBeforeDelivery))};
}

// Waits for the next finished batch send or a wake-up, whichever comes
// first; when both are ready, `send_first` says which wins (the worker
// alternates it, so neither starves). The finished send, if that won.
rt::Task<Completed> next_event(InFlight& in_flight, rt::Notify& wakeup, bool send_first) {
    if (in_flight.empty()) {
        auto woken = wakeup.notified();
        co_await std::move(woken);
        co_return std::nullopt;
    }
    if (send_first) {
        const std::size_t first = co_await rt::first_of(in_flight.ready_source(), wakeup.notified_source());
        if (first == 0) co_return in_flight.try_join_next();
        co_return std::nullopt;
    }
    const std::size_t first = co_await rt::first_of(wakeup.notified_source(), in_flight.ready_source());
    if (first == 1) co_return in_flight.try_join_next();
    co_return std::nullopt;
}

void deliver(std::vector<PendingBatchMessage>& messages, const BatchSendResult& result) {
    for (PendingBatchMessage& message : messages) {
        // A producer that stopped waiting is skipped.
        (void)std::move(message.completion).send(result);
    }
}

}  // namespace

rt::Task<void> run_batch_sender_worker(std::shared_ptr<BatchedUniSender> sender) {
    InFlight in_flight;
    bool send_first = false;
    for (;;) {
        const auto admission = sender->connection().send_admission_snapshot();
        const bool size_limited = admission.has_value();
        const std::uint64_t limit = admission ? admission->pacing_quantum_bytes : 0;
        std::vector<TakenBatch> batches;
        bool idle = false;
        {
            std::lock_guard lock(sender->ring_mutex);
            while (in_flight.size() + batches.size() < kMaxBatchSendsInFlight) {
                auto batch = take_next_batch(sender->ring.buffer, size_limited, limit);
                if (!batch) break;
                batches.push_back(std::move(*batch));
            }
            if (batches.empty() && in_flight.empty() && sender->ring.buffer.queues.empty()) {
                sender->ring.worker_running = false;
                idle = true;
            }
        }
        if (idle) co_return;
        for (TakenBatch& batch : batches)
            in_flight.spawn(send_taken_batch(sender, std::move(batch)));

        send_first = !send_first;
        auto wait = next_event(in_flight, sender->worker_wakeup, send_first);
        Completed completed = co_await std::move(wait);
        // A wake-up, or (only as the runtime shuts down) a send that never ran.
        if (!completed || !*completed) continue;
        StreamBatchOutcome& outcome = **completed;
        {
            std::lock_guard lock(sender->ring_mutex);
            release_batch_destination(sender->ring.buffer, outcome.destination);
        }
        deliver(outcome.messages, outcome.result);
    }
}

void start_batch_sender_worker(std::shared_ptr<BatchedUniSender> sender) {
    auto worker = run_batch_sender_worker(std::move(sender));
    rt::Handle::current().spawn(std::move(worker));
}

}  // namespace korvane::relay::transport
