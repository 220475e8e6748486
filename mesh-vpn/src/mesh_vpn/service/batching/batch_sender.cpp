#include "mesh_vpn/service/batching/batch_sender.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/metrics/packet_path.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::service::batching {

namespace {

namespace rt = platform::runtime;
namespace logging = platform::logging;
namespace auth = admission::home_authorization;
using platform::runtime::Instant;
using queue::kSenderLogTarget;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_ns(rt::Duration elapsed) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// An instant as "Instant { tv_sec: S, tv_nsec: N }" on the monotonic clock.
std::string instant_debug_form(Instant at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return "Instant { tv_sec: " + std::to_string(ns / 1'000'000'000) +
           ", tv_nsec: " + std::to_string(ns % 1'000'000'000) + " }";
}

void trace_batch_members(const queue::SelectedBatch& batch, const Bytes& encoded) {
    if (!relay::metrics::packet_trace_enabled()) return;
    std::optional<std::string> batch_digest;
    const auto payloads = batch.payloads();
    for (std::size_t index = 0; index < payloads.size(); ++index) {
        const auto fingerprint = relay::metrics::sample_packet_trace_bytes(payloads[index]);
        if (!fingerprint) continue;
        const auto record = relay::metrics::begin_packet_trace_record();
        if (!record) return;
        if (!batch_digest) batch_digest = relay::metrics::packet_digest_hex(relay::crypto::blake3_hash(encoded));
        KLOG_TRACE(relay::metrics::packet_path_target, "packet path",
                   logging::field("trace_sequence", record->trace_sequence),
                   logging::field("trace_us", record->trace_us), logging::field("stage", "vpn_batch_member"),
                   logging::field("batch_digest", *batch_digest),
                   logging::field("packet_fingerprint", relay::metrics::packet_digest_hex(*fingerprint)),
                   logging::field("member_index", static_cast<std::uint64_t>(index)),
                   logging::field("packet_bytes", static_cast<std::uint64_t>(payloads[index].size())),
                   logging::field("packet_count", static_cast<std::uint64_t>(batch.packet_count())),
                   logging::field("ip_bytes", batch.total_bytes()),
                   logging::field("encoded_bytes", static_cast<std::uint64_t>(encoded.size())),
                   logging::field("fingerprint_stage", "after_queue_codel"));
    }
}

bool bound_to(const auth::HomeAuthorizationState::Fields& fields, const queue::ForwardingSession& session) {
    return fields.session.session_key == session.session_id && fields.session.session_expiry == session.deadline;
}

// Completes once the authorization is no longer bound to `session`.
rt::Task<void> binding_lost(std::shared_ptr<auth::HomeAuthorizationState> state, queue::ForwardingSession session) {
    for (;;) {
        rt::Notify::Subscription change = state->changed().subscribe();
        if (!bound_to(state->read(), session)) co_return;
        co_await change.wait();
    }
}

// The send, stopped when the authorization leaves the forwarder's session
// or the session's deadline passes.
rt::Task<std::expected<void, ServiceError>> send_within_session(std::shared_ptr<auth::HomeAuthorizationState> state,
                                                                queue::ForwardingSession session,
                                                                rt::Task<std::expected<void, ServiceError>> send) {
    rt::Task<void> lost = binding_lost(state, session);
    rt::Task<bool> expired = state->clock().alarm_until(session.deadline);
    auto woke = co_await rt::select(std::move(send), std::move(lost), std::move(expired));
    if (woke.index() == 0) co_return std::move(std::get<0>(woke));
    co_return std::unexpected(auth::readmission_required());
}

rt::Task<std::expected<void, ServiceError>> send_under_authorization(const auth::HomeAuthorization& authorization,
                                                                     const queue::ForwardingHandle& forwarding,
                                                                     rt::Task<std::expected<void, ServiceError>> send) {
    if (forwarding) {
        auth::HomeAuthorizationState::Fields fields;
        try {
            fields = authorization.shared()->read();
        } catch (const std::system_error&) {
            co_return std::unexpected(auth::authorization_state_unavailable());
        }
        if (!fields.active || !bound_to(fields, *forwarding)) co_return std::unexpected(auth::readmission_required());
        rt::Task<std::expected<void, ServiceError>> bounded =
            send_within_session(authorization.shared(), *forwarding, std::move(send));
        co_return co_await auth::run_home_flow_authorized<void>(authorization, std::move(bounded));
    }
    co_return co_await auth::run_home_flow_authorized<void>(authorization, std::move(send));
}

void log_send_failure(const ServiceError& error, const std::optional<queue::QueueAuthorization>& authorization) {
    const auto* home =
        authorization ? dynamic_cast<const auth::HomeAuthorization*>(authorization->handle.get()) : nullptr;
    if (error.is<ServiceError::HomeReadmissionRequired>() && home && auth::is_home_authorization_cancelled(*home)) {
        KLOG_DEBUG(kSenderLogTarget, kRetiredSessionText, logging::field("error", to_string(error)));
        return;
    }
    KLOG_WARN(kSenderLogTarget, kSendFailedText, logging::field("error", to_string(error)));
}

void note_encode_refusal(EncodeRefusals* refusals, const ServiceError& error) {
    if (!refusals) {
        KLOG_WARN(kSenderLogTarget, kEncodeRefusedText, logging::field("error", to_string(error)));
        return;
    }
    refusals->total = saturating_add(refusals->total, 1);
    refusals->since_warning = saturating_add(refusals->since_warning, 1);
    const Instant now = rt::system_clock()->now();
    if (now < refusals->next_warning) return;
    refusals->next_warning = now + std::chrono::seconds(1);
    KLOG_WARN(kSenderLogTarget, kEncodeRefusedText, logging::field("error", to_string(error)),
              logging::field("batches", refusals->since_warning));
    refusals->since_warning = 0;
}

// What one batching task's sends share: the send itself, the encoder with
// its kept buffer, the refusal limiter and the packet buffers.
struct SendContext {
    BatchMessageSend send;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    std::shared_ptr<EncodeRefusals> refusals;
    std::shared_ptr<ingress::PayloadPool> payloads;
    std::shared_ptr<vpn_messages::VpnBatchEncoder> encoder;
};

// One of the at most 16 sends a batching task runs at once: the batch it
// sends now (none while idle), the buffer its messages are encoded into,
// kept from batch to batch, and the sender task that serves it. The slot is
// shared with its sender and the sender's completion handler, so its signal
// outlives the batching task while an abandoned sender is still unwinding.
struct SendSlot {
    asio::cancellation_signal signal;
    // A batch was put in `batch` for the sender.
    rt::Notify work;
    std::optional<queue::SelectedBatch> batch;
    Bytes message;
    // Counted among the batching task's sends in flight.
    bool busy = false;
};

// The sends of one batching task, run on its strand. A slot's sender is
// spawned once, with the slot's first batch, and then waits in the slot for
// the next: a steady stream of batches spawns nothing and reuses every
// slot's message buffer. The totals of finished sends add up in
// `finished_totals` until the batching task takes them.
struct InFlight {
    std::vector<std::shared_ptr<SendSlot>> slots;
    std::vector<SendSlot*> idle;
    std::size_t busy = 0;
    BatchSendTotals finished_totals;
    std::size_t finished = 0;
    rt::Notify changed;
    bool ended = false;

    InFlight() {
        slots.reserve(kMaxSendsInFlight);
        idle.reserve(kMaxSendsInFlight);
    }

    void finish_send(SendSlot& slot, const BatchSendTotals& totals) {
        finished_totals.add(totals);
        ++finished;
        slot.busy = false;
        --busy;
        idle.push_back(&slot);
        changed.notify_one();
    }

    // A sender that ended (abandoned, or failed outside its send) takes its
    // slot with it.
    void sender_ended(SendSlot& slot) {
        if (std::exchange(slot.busy, false)) --busy;
        std::erase(idle, &slot);
        std::erase_if(slots, [&](const auto& held) { return held.get() == &slot; });
        changed.notify_one();
    }

    void abandon_all() {
        ended = true;
        // A signal may end its sender at once, which then leaves `slots`.
        std::array<std::shared_ptr<SendSlot>, kMaxSendsInFlight> all;
        std::copy(slots.begin(), slots.end(), all.begin());
        for (const auto& slot : all)
            if (slot) slot->signal.emit(asio::cancellation_type::terminal);
    }
};

// Cancels every sender when the batching task ends, however it ends, and
// waits for none of them: each retires the batch it holds as it goes.
struct AbandonOnExit {
    std::shared_ptr<InFlight> sends;
    ~AbandonOnExit() { sends->abandon_all(); }
};

// Retires the slot's batch when its send ends, however it ends (returned,
// failed, or its frames dropped when abandoned); packet buffers the send
// did not give back yet (an abandoned or refused batch) go back now.
struct RetireOnExit {
    SendSlot& slot;
    ingress::PayloadPool* payloads;
    ~RetireOnExit() {
        if (!slot.batch) return;
        if (payloads)
            for (Bytes& payload : slot.batch->payloads())
                payloads->give_back(std::move(payload));
        slot.batch.reset();
    }
};

// Encodes the slot's batch into its message buffer, hands the packet
// buffers back and counts the batch; false when the encoder refused it.
bool encode_batch(SendSlot& slot, const SendContext& context, BatchSendTotals& totals) {
    queue::SelectedBatch& batch = *slot.batch;
    auto encoded = context.encoder->encode_into(std::as_const(batch).payloads(), slot.message);
    if (!encoded) {
        // Retired undelivered: the queue counts every packet as dropped.
        note_encode_refusal(context.refusals.get(), encoded.error());
        return false;
    }
    trace_batch_members(batch, slot.message);
    totals = BatchSendTotals{.batches = 1,
                             .packets = batch.packet_count(),
                             .ip_bytes = batch.total_bytes(),
                             .encoded_bytes = slot.message.size()};
    if (context.payloads)
        for (Bytes& payload : batch.payloads())
            context.payloads->give_back(std::move(payload));
    batch.free_payloads();
    return true;
}

// The sender of one slot: sends the slot's batch (encode, count, send,
// retire), reports it to the batching task and waits for the next one,
// until the batching task abandons it; with `once`, only the one batch.
// The send runs in this frame, so a batch costs no frame of its own. A
// selected batch is nearly a kilobyte: it stays in the slot rather than in
// a frame, as does the encoded message, which the send lends out.
rt::Task<BatchSendResult> serve_send_slot(std::shared_ptr<SendSlot> slot, std::weak_ptr<InFlight> owner,
                                          std::shared_ptr<const SendContext> context, bool once) {
    const SendContext& shared = *context;
    for (;;) {
        while (!slot->batch) {
            auto waiting = rt::first_of(slot->work.notified_source());
            (void)co_await std::move(waiting);
        }
        BatchSendResult result;
        {
            const RetireOnExit retire{*slot, shared.payloads.get()};
            queue::SelectedBatch& batch = *slot->batch;
            if (!encode_batch(*slot, shared, result.totals)) {
                batch.release_handles();
            } else {
                const std::optional<queue::QueueAuthorization> authorization = batch.authorization();
                const queue::ForwardingHandle forwarding = batch.forwarding();
                rt::Task<std::expected<void, ServiceError>> delivery =
                    shared.send(batch.destination(), std::as_const(slot->message));
                std::expected<void, ServiceError> sent;
                if (!authorization) {
                    sent = co_await std::move(delivery);
                } else if (const auto* home =
                               dynamic_cast<const auth::HomeAuthorization*>(authorization->handle.get())) {
                    const auth::HomeAuthorization held = *home;
                    sent = co_await send_under_authorization(held, forwarding, std::move(delivery));
                } else if (auto current = authorization->handle->check_current(); !current) {
                    sent = std::unexpected(std::move(current.error()));
                } else {
                    sent = co_await std::move(delivery);
                }
                if (sent) {
                    telemetry::add_sent_traffic(*shared.status_hub, batch.packet_count(), batch.total_bytes());
                    result.delivered = true;
                } else {
                    log_send_failure(sent.error(), authorization);
                }
                batch.release_handles();
                batch.set_delivered(result.delivered);
            }
        }
        if (once) co_return result;
        const auto sends = owner.lock();
        if (!sends || sends->ended) co_return result;
        sends->finish_send(*slot, result.totals);
    }
}

void start_send(const std::shared_ptr<InFlight>& sends, const asio::any_io_executor& executor,
                queue::SelectedBatch batch, const std::shared_ptr<const SendContext>& context) {
    KLOG_TRACE(kBatchSpanTarget, "selected_batch",
               logging::field("selected_at", instant_debug_form(batch.selected_at())),
               logging::field("selection_age_ns", saturating_ns(rt::system_clock()->now() - batch.selected_at())),
               logging::field("packet_count", static_cast<std::uint64_t>(batch.packet_count())),
               logging::field("ip_bytes", batch.total_bytes()));
    ++sends->busy;
    if (!sends->idle.empty()) {
        // The slot idle longest, in the order the sends finished.
        SendSlot& slot = *sends->idle.front();
        sends->idle.erase(sends->idle.begin());
        slot.busy = true;
        slot.batch.emplace(std::move(batch));
        slot.work.notify_one();
        return;
    }
    // Fewer than 16 sends are running and none is idle: a new slot. Its
    // message buffer is made as large as the encoder ever writes, once:
    // grown to each batch larger than the slot's earlier ones, it took a
    // heap block whenever the traffic reached a new batch size.
    auto slot = std::make_shared<SendSlot>();
    slot->message.reserve(vpn_messages::kMaxBatchBytes);
    slot->busy = true;
    slot->batch.emplace(std::move(batch));
    sends->slots.push_back(slot);
    std::weak_ptr<InFlight> weak = sends;
    asio::co_spawn(
        executor, serve_send_slot(slot, weak, context, false),
        asio::bind_cancellation_slot(slot->signal.slot(), [weak, slot, context](std::exception_ptr, BatchSendResult) {
            {
                // A sender dropped before it first ran left its batch here.
                const RetireOnExit retire{*slot, context->payloads.get()};
            }
            if (auto owner = weak.lock()) owner->sender_ended(*slot);
        }));
}

}  // namespace

void BatchSendTotals::add(const BatchSendTotals& other) {
    batches = saturating_add(batches, other.batches);
    packets = saturating_add(packets, other.packets);
    ip_bytes = saturating_add(ip_bytes, other.ip_bytes);
    encoded_bytes = saturating_add(encoded_bytes, other.encoded_bytes);
}

BatchMessageSend circuit_only_batch_send(std::shared_ptr<mesh::MeshEngine> engine) {
    return [engine = std::move(engine)](Destination destination,
                                        const Bytes& message) -> rt::Task<std::expected<void, ServiceError>> {
        mesh::PeerIdentity peer{};
        if (!destination || destination->size() != peer.size())
            co_return std::unexpected(mesh::delivery_failed("destination is not a peer identity"));
        std::copy(destination->begin(), destination->end(), peer.begin());
        auto sent = co_await mesh::send_lent_circuit_only(engine, peer, message);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        co_return std::expected<void, ServiceError>{};
    };
}

rt::Task<BatchSendResult> send_vpn_batches(queue::SelectedBatch batch, BatchMessageSend send,
                                           std::shared_ptr<telemetry::StatusHub> status_hub,
                                           std::shared_ptr<EncodeRefusals> refusals,
                                           std::shared_ptr<ingress::PayloadPool> payloads) {
    auto context = std::make_shared<const SendContext>(SendContext{std::move(send), std::move(status_hub),
                                                                   std::move(refusals), std::move(payloads),
                                                                   std::make_shared<vpn_messages::VpnBatchEncoder>()});
    auto slot = std::make_shared<SendSlot>();
    slot->batch.emplace(std::move(batch));
    rt::Task<BatchSendResult> sending = serve_send_slot(std::move(slot), {}, std::move(context), true);
    co_return co_await std::move(sending);
}

rt::Task<std::expected<BatcherStop, ServiceError>> run_vpn_batcher(std::shared_ptr<queue::VpnOutboundQueue> queue,
                                                                   BatchMessageSend send,
                                                                   rt::CancellationToken shutdown,
                                                                   std::shared_ptr<telemetry::StatusHub> status_hub,
                                                                   queue::QueueClass queue_class,
                                                                   std::shared_ptr<ingress::PayloadPool> payloads) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto sends = std::make_shared<InFlight>();
    AbandonOnExit abandon{sends};
    auto refusals = std::make_shared<EncodeRefusals>();
    const auto context = std::make_shared<const SendContext>(SendContext{
        std::move(send), status_hub, refusals, std::move(payloads), std::make_shared<vpn_messages::VpnBatchEncoder>()});
    BatcherStop stop;

    for (;;) {
        if (shutdown.is_cancelled()) {
            auto stopped = queue::stop_vpn_outbound_queue(*queue, *status_hub);
            if (!stopped) co_return std::unexpected(std::move(stopped.error()));
            stop.totals.add(std::exchange(sends->finished_totals, {}));
            sends->finished = 0;
            queue::log_vpn_batching_stopped(stop.totals.batches, stop.totals.packets, stop.totals.ip_bytes,
                                            stop.totals.encoded_bytes);
            stop.by_shutdown = true;
            stop.encode_refusals = refusals->total;
            co_return stop;
        }
        if (sends->finished != 0) {
            stop.totals.add(std::exchange(sends->finished_totals, {}));
            sends->finished = 0;
            continue;
        }
        if (sends->busy >= kMaxSendsInFlight) {
            auto waiting = rt::first_of(shutdown.cancelled_source(), sends->changed.notified_source());
            (void)co_await std::move(waiting);
            continue;
        }

        // A batch the queue has ready is taken without a wait. With none,
        // the task parks on the class's wake-up (subscribed before the
        // take, so none is missed) and shutdown, and takes nothing in the
        // wait: a batch is only ever taken here, between the loop's looks
        // at shutdown and finished sends, so none is lost to another
        // branch, and the batch stays in this frame rather than in a
        // waiting coroutine's. Sends that finish meanwhile are counted when
        // the task next comes round; shutdown is looked at first.
        const rt::Notify::Subscription wakeup = queue::subscribe_vpn_batch_wakeup(*queue, queue_class);
        queue::BatchResult selected = queue::take_vpn_batch(queue, queue_class, status_hub);
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        if (!selected->has_value()) {
            bool stopped = false;
            {
                auto guard = queue::lock_vpn_outbound_queue(*queue);
                if (!guard) co_return std::unexpected(std::move(guard.error()));
                stopped = guard->stopped();
            }
            if (stopped) {
                stop.encode_refusals = refusals->total;
                co_return stop;
            }
            auto waiting = rt::first_of(shutdown.cancelled_source(), wakeup.source());
            (void)co_await std::move(waiting);
            continue;
        }
        start_send(sends, executor, std::move(**selected), context);
    }
}

}  // namespace korvane::mesh_vpn::service::batching
