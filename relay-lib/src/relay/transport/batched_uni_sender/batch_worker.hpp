// The worker of a batched unidirectional sender: one task per sender, and
// only while the sender has work. It takes batches from the sender's buffer
// (sized to the connection's pacing quantum, taken afresh on every pass),
// writes each on one stream (`send_stream_batch`), at most one batch per
// destination and 64 at once, and answers every message of a batch with the
// batch's result. The producer that queues a message while no worker runs
// starts one; the worker ends itself once nothing is pending or in flight.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/runtime/task.hpp"
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"

namespace korvane::relay::transport {

// Batch sends one worker runs at once.
inline constexpr std::size_t kMaxBatchSendsInFlight = 64;

// The worker's loop; it holds `sender` until it ends.
platform::runtime::Task<void> run_batch_sender_worker(std::shared_ptr<BatchedUniSender> sender);

// Starts `run_batch_sender_worker` as a detached task of the calling
// thread's runtime. The caller has just set the sender's `worker_running`.
void start_batch_sender_worker(std::shared_ptr<BatchedUniSender> sender);

}  // namespace korvane::relay::transport
