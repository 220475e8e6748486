// The outbound end of the VPN service: one batching task per traffic class
// takes batches of its class out of the outbound flow queue and sends each
// as one "RLVP" message to the batch's destination over relay circuits,
// under the batch's Home authorization when it carries one.
//
// The batching task (`run_vpn_batcher`) runs up to 16 batch sends at once
// inside itself: they run on the task's strand, concurrently but never in
// parallel, and the task takes no batch while 16 are in flight. Each send
// runs in one of at most 16 send slots, whose sender is spawned with the
// slot's first batch and then waits in the slot for the next, so a steady
// stream of batches spawns nothing. Its waits
// have a fixed priority: shutdown (the queue is stopped, its packets
// counted as dropped, the summary "VPN packet batching stopped" logged
// with the totals of every send that finished), then a finished send (its
// totals added), then the next batch: one the queue has ready is taken
// without a wait, and the wait for one races only shutdown, so that no
// batch the wait took is lost to another branch. A queue
// that the selection finds stopped ends the task quietly; a queue error
// ends it with that error. Whatever ends the task, the sends still in
// flight are abandoned and their batches retired as not delivered.
//
// A batch send (`send_vpn_batches`) encodes the batch (the batching task
// keeps one encoder for all its sends, and each send slot a message buffer,
// reused from batch to batch), gives the packet buffers back, counts the
// batch in its totals (sent or not), sends the message and retires the
// batch, delivered when the send succeeded; a batch that is refused or
// abandoned gives its packet buffers back too. A send never
// fails its batching task: a failed or refused send is logged and its
// packets are counted as dropped. A batch the encoder refuses (the queue
// keeps packets within the encoder's limits, so this marks a fault) is
// retired undelivered, its packets counted as dropped and the refusal
// logged at most once a second with the number of such batches since the
// last warning; the task goes on.
//
// Under a Home authorization the send runs inside `run_home_flow_authorized`:
// it stops with "Home authorization needs to be renewed" the moment the
// authorization is cancelled, goes inactive or lapses unrenewed; a renewal
// during the send lets it go on, unrestarted. A batch from a forwarder
// also names the secure session it belongs to: the authorization must be
// bound to that session (identifier and deadline) before anything is sent
// and while the send runs, and the session's deadline caps the send.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/service/ingress/payload_pool.hpp"
#include "mesh_vpn/service/queue/vpn_outbound_queue.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::service::batching {

using errors::ServiceError;
using queue::Bytes;
using queue::Destination;

inline constexpr std::size_t kMaxSendsInFlight = 16;
inline constexpr std::string_view kBatchSpanTarget = "mesh_vpn::sender_batch";
inline constexpr std::string_view kSendFailedText = "VPN batch send failed";
inline constexpr std::string_view kRetiredSessionText = "VPN batch dropped with its retired Home session";
inline constexpr std::string_view kEncodeRefusedText = "VPN batch refused by the encoder";
inline constexpr std::string_view kForwardingBindingText = "Home authorization is bound to another session";

// Counted per batch before its send is attempted, so failed sends count.
// Additions saturate at 2^64 - 1.
struct BatchSendTotals {
    std::uint64_t batches = 0;
    std::uint64_t packets = 0;
    std::uint64_t ip_bytes = 0;
    std::uint64_t encoded_bytes = 0;

    void add(const BatchSendTotals& other);
    friend bool operator==(const BatchSendTotals&, const BatchSendTotals&) = default;
};

// Sends one encoded message to one destination: in the service, the
// circuit-only send of the mesh engine. The message is lent: it stays alive
// and unchanged until the returned task has completed or been destroyed,
// and then goes back to the batching task for its next batch; a send that
// keeps it longer copies it.
using BatchMessageSend = std::function<platform::runtime::Task<std::expected<void, ServiceError>>(
    Destination destination, const Bytes& message)>;

// `send_circuit_only` on `engine`; a destination that is not a 32-byte peer
// identity fails as an undeliverable payload.
BatchMessageSend circuit_only_batch_send(std::shared_ptr<mesh::MeshEngine> engine);

// Rate limit and count of encoder refusals, shared by the sends of one
// batching task.
struct EncodeRefusals {
    platform::runtime::Instant next_warning{};
    std::uint64_t since_warning = 0;
    std::uint64_t total = 0;
};

struct BatchSendResult {
    BatchSendTotals totals;
    bool delivered = false;
};

// One batch: encode, count, send, retire. `refusals` may be null; the
// packet buffers go back to `payloads` once encoded, when given.
platform::runtime::Task<BatchSendResult> send_vpn_batches(queue::SelectedBatch batch, BatchMessageSend send,
                                                          std::shared_ptr<telemetry::StatusHub> status_hub,
                                                          std::shared_ptr<EncodeRefusals> refusals = nullptr,
                                                          std::shared_ptr<ingress::PayloadPool> payloads = nullptr);

struct BatcherStop {
    BatchSendTotals totals;
    // True when the task stopped the queue on shutdown (and logged the
    // summary); false when it found the queue stopped.
    bool by_shutdown = false;
    std::uint64_t encode_refusals = 0;
};

// The batching task of `queue_class`.
platform::runtime::Task<std::expected<BatcherStop, ServiceError>> run_vpn_batcher(
    std::shared_ptr<queue::VpnOutboundQueue> queue, BatchMessageSend send,
    platform::runtime::CancellationToken shutdown, std::shared_ptr<telemetry::StatusHub> status_hub,
    queue::QueueClass queue_class, std::shared_ptr<ingress::PayloadPool> payloads = nullptr);

}  // namespace korvane::mesh_vpn::service::batching
