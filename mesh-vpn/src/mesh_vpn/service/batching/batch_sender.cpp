#include "mesh_vpn/service/batching/batch_sender.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <utility>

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

// The sends of one batching task, run on its strand. The totals of
// finished sends add up in `finished_totals` until the task takes them.
// Each send's entry holds its batch while the send runs, and the buffer its
// message is encoded into; the entry is shared with the send and its
// completion handler, so its signal outlives the task when an abandoned
// send is still unwinding. Finished entries (list node, signal, the
// signal's handler memory and the message buffer) wait in `spare` for the
// next send once the send and its handler have let go of them: a steady
// stream of batches reuses them all.
struct InFlight {
    struct Entry {
        asio::cancellation_signal signal;
        bool done = false;
        std::optional<queue::SelectedBatch> batch;
        Bytes message;
    };
    std::list<std::shared_ptr<Entry>> running;
    std::list<std::shared_ptr<Entry>> spare;
    BatchSendTotals finished_totals;
    std::size_t finished = 0;
    rt::Notify changed;

    // Any spare entry that nothing else holds any more: the front one may
    // still be held by a handler that has not yet let go.
    std::list<std::shared_ptr<Entry>>::iterator start_entry() {
        const auto free = std::ranges::find_if(spare, [](const auto& entry) { return entry.use_count() == 1; });
        if (free != spare.end()) {
            running.splice(running.end(), spare, free);
            running.back()->done = false;
        } else {
            running.push_back(std::make_shared<Entry>());
        }
        return std::prev(running.end());
    }
    void finish_entry(std::list<std::shared_ptr<Entry>>::iterator place) {
        if (spare.size() < kMaxSendsInFlight)
            spare.splice(spare.end(), running, place);
        else
            running.erase(place);
    }

    void abandon_all() {
        const std::vector<std::shared_ptr<Entry>> all(running.begin(), running.end());
        for (const auto& entry : all)
            if (!entry->done) entry->signal.emit(asio::cancellation_type::terminal);
    }
};

// Cancels every send still running when the batching task ends, however
// it ends, and waits for none of them: each retires its batch as it goes.
struct AbandonOnExit {
    std::shared_ptr<InFlight> sends;
    ~AbandonOnExit() { sends->abandon_all(); }
};

// What one batching task's sends share: the send itself, the encoder with
// its kept buffer, the refusal limiter and the packet buffers.
struct SendContext {
    BatchMessageSend send;
    std::shared_ptr<telemetry::StatusHub> status_hub;
    std::shared_ptr<EncodeRefusals> refusals;
    std::shared_ptr<ingress::PayloadPool> payloads;
    std::shared_ptr<vpn_messages::VpnBatchEncoder> encoder;
};

// Retires the entry's batch when the send ends, however it ends (returned,
// failed, or its frames dropped when abandoned).
struct RetireOnExit {
    InFlight::Entry& entry;
    ~RetireOnExit() { entry.batch.reset(); }
};

// The send of the batch in `entry`. A selected batch is nearly a kilobyte:
// held in the send's frame it would make that frame too large for the
// thread's recycled blocks, a fresh heap block per batch; it stays in the
// entry instead, as does the encoded message, which the send lends out.
rt::Task<BatchSendResult> send_batch(std::shared_ptr<InFlight::Entry> entry,
                                     std::shared_ptr<const SendContext> context) {
    const RetireOnExit retire{*entry};
    queue::SelectedBatch& batch = *entry->batch;
    Bytes& message = entry->message;
    const auto& [send, status_hub, refusals, payloads, encoder] = *context;
    BatchSendResult result;
    auto encoded = encoder->encode_into(std::as_const(batch).payloads(), message);
    if (!encoded) {
        // Retired undelivered below: the queue counts every packet as dropped.
        note_encode_refusal(refusals.get(), encoded.error());
        batch.release_handles();
        batch.free_payloads();
        co_return result;
    }
    trace_batch_members(batch, message);
    result.totals = BatchSendTotals{.batches = 1,
                                    .packets = batch.packet_count(),
                                    .ip_bytes = batch.total_bytes(),
                                    .encoded_bytes = message.size()};
    if (payloads)
        for (Bytes& payload : batch.payloads())
            payloads->give_back(std::move(payload));
    batch.free_payloads();

    const std::optional<queue::QueueAuthorization> authorization = batch.authorization();
    const queue::ForwardingHandle forwarding = batch.forwarding();
    rt::Task<std::expected<void, ServiceError>> delivery = send(batch.destination(), std::as_const(message));
    std::expected<void, ServiceError> sent;
    if (!authorization) {
        sent = co_await std::move(delivery);
    } else if (const auto* home = dynamic_cast<const auth::HomeAuthorization*>(authorization->handle.get())) {
        const auth::HomeAuthorization held = *home;
        sent = co_await send_under_authorization(held, forwarding, std::move(delivery));
    } else if (auto current = authorization->handle->check_current(); !current) {
        sent = std::unexpected(std::move(current.error()));
    } else {
        sent = co_await std::move(delivery);
    }

    if (sent) {
        telemetry::add_sent_traffic(*status_hub, batch.packet_count(), batch.total_bytes());
        result.delivered = true;
    } else {
        log_send_failure(sent.error(), authorization);
    }
    batch.release_handles();
    batch.set_delivered(result.delivered);
    co_return result;
}

void start_send(const std::shared_ptr<InFlight>& sends, const asio::any_io_executor& executor,
                queue::SelectedBatch batch, const std::shared_ptr<const SendContext>& context) {
    KLOG_TRACE(kBatchSpanTarget, "selected_batch",
               logging::field("selected_at", instant_debug_form(batch.selected_at())),
               logging::field("selection_age_ns", saturating_ns(rt::system_clock()->now() - batch.selected_at())),
               logging::field("packet_count", static_cast<std::uint64_t>(batch.packet_count())),
               logging::field("ip_bytes", batch.total_bytes()));
    const auto place = sends->start_entry();
    std::shared_ptr<InFlight::Entry> entry = *place;
    entry->batch.emplace(std::move(batch));
    std::weak_ptr<InFlight> weak = sends;
    asio::co_spawn(executor, send_batch(entry, context),
                   asio::bind_cancellation_slot(
                       entry->signal.slot(), [weak, entry, place](std::exception_ptr failure, BatchSendResult result) {
                           entry->done = true;
                           // A send dropped before it first ran left its batch here.
                           entry->batch.reset();
                           auto owner = weak.lock();
                           if (!owner) return;
                           if (!failure) {
                               owner->finished_totals.add(result.totals);
                               ++owner->finished;
                           }
                           owner->finish_entry(place);
                           owner->changed.notify_one();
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
    auto entry = std::make_shared<InFlight::Entry>();
    entry->batch.emplace(std::move(batch));
    rt::Task<BatchSendResult> sending = send_batch(std::move(entry), std::move(context));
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
        if (sends->running.size() >= kMaxSendsInFlight) {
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
