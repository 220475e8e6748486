#include "relay/transport/completion_observer/completion_observer.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/first_of.hpp"
#include "quic/udp/datagrams.hpp"
#include "relay/circuit/signed_packet_timing.hpp"
#include "relay/metrics/packet_path.hpp"

namespace korvane::relay::transport {

namespace rt = platform::runtime;
namespace diag = platform::diag;
namespace logging = platform::logging;
using logging::field;
using quic::driver::QuicConnectionHandle;

namespace {

metrics::ElapsedTime elapsed_of(quic::Duration d) {
    return metrics::ElapsedTime{d.secs(), d.subsec_nanos()};
}

std::string_view admission_state_name(quic::AdmissionState state) {
    switch (state) {
        case quic::AdmissionState::Inactive: return "Inactive";
        case quic::AdmissionState::Active: return "Active";
        case quic::AdmissionState::Faulted: return "Faulted";
    }
    return "Faulted";
}

std::string_view accounting_fault_name(quic::AccountingFault fault) {
    switch (fault) {
        case quic::AccountingFault::None: return "None";
        case quic::AccountingFault::Overflow: return "Overflow";
        case quic::AccountingFault::Underflow: return "Underflow";
    }
    return "None";
}

std::string admission_form(const std::optional<quic::SendAdmissionSnapshot>& snapshot) {
    return diag::optional(snapshot, [](const quic::SendAdmissionSnapshot& s) {
        return diag::Record("UnsentAdmissionStats")
            .field("state", admission_state_name(s.state))
            .field("never_first_packetized_stream_bytes", diag::number(s.never_first_packetized_stream_bytes))
            .field("peak_never_first_packetized_stream_bytes", diag::number(s.peak_never_first_packetized_stream_bytes))
            .field("pacing_quantum_bytes", diag::number(s.pacing_quantum_bytes))
            .field("pacing_budget_limited_writes", diag::number(s.pacing_budget_limited_writes))
            .field("pacing_budget_blocked_writes", diag::number(s.pacing_budget_blocked_writes))
            .field("peer_connection_credit_blocked_writes", diag::number(s.peer_connection_credit_blocked_writes))
            .field("local_send_window_blocked_writes", diag::number(s.local_send_window_blocked_writes))
            .field("first_packetized_stream_bytes", diag::number(s.first_packetized_stream_bytes))
            .field("discarded_never_packetized_stream_bytes", diag::number(s.discarded_never_packetized_stream_bytes))
            .field("blocked_writer_index_pops", diag::number(s.blocked_writer_index_pops))
            .field("indexed_writable_events", diag::number(s.indexed_writable_events))
            .field("counter_overflowed", diag::number(s.counter_overflowed))
            .field("accounting_fault", accounting_fault_name(s.accounting_fault))
            .str();
    });
}

// What ended the wait for a followed stream, and whether the task ends too.
struct FollowResult {
    RecoveryOutcome outcome;
    bool ends;
};

}  // namespace

// The observation task's own state; its destructor runs the ending steps
// when the task did not reach them (it was dropped), before the connection
// handle goes.
class CompletionObserver {
public:
    CompletionObserver(QuicConnectionHandle connection, std::shared_ptr<CompletionObserverShared> shared,
                       std::shared_ptr<quic::runtime::RuntimeBinding> binding)
        : started_at_(binding->clock_now()),
          previous_export_at_(started_at_),
          connection_(std::move(connection)),
          closed_(connection_.connection_closed_subscription()),
          shared_(std::move(shared)),
          binding_(std::move(binding)) {}
    CompletionObserver(const CompletionObserver&) = delete;
    CompletionObserver& operator=(const CompletionObserver&) = delete;
    ~CompletionObserver() {
        try {
            end(RecoveryOutcome::owner_cancelled_censored);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a summary that cannot be logged is lost
        }
    }

    rt::Task<void> run();

private:
    rt::Task<FollowResult> follow();
    void complete_transmission_observation(RecoveryOutcome outcome);
    void emit_transport_observation_summary(bool final_partial);
    void end(RecoveryOutcome outcome);
    bool take_offered();

    quic::Instant started_at_;
    quic::Instant previous_export_at_;
    std::optional<OfferedStream> followed_;
    TransmissionSummary summary_;
    QuicConnectionHandle connection_;
    // Taken before the first look at the close reason: no close is missed.
    rt::Notify::Subscription closed_;
    // The stop waiter each followed stream is given: one for all of them,
    // since a wake only sends the follow back to look at its stream again
    // (one left over from an earlier stream costs a look, nothing more).
    rt::Notify stopped_;
    std::shared_ptr<CompletionObserverShared> shared_;
    std::shared_ptr<quic::runtime::RuntimeBinding> binding_;
    bool ended_ = false;
};

namespace {

rt::Task<void> run_observation(std::unique_ptr<CompletionObserver> observer) {
    co_await observer->run();
}

}  // namespace

bool CompletionObserver::take_offered() {
    std::lock_guard lock(shared_->handoff_mutex_);
    if (!shared_->handoff_) return false;
    followed_.reset();
    followed_.emplace(std::move(*shared_->handoff_));
    shared_->handoff_.reset();
    return true;
}

rt::Task<void> CompletionObserver::run() {
    for (;;) {
        // The fixed order: the owner's stop, the connection's end, then an
        // offered stream.
        std::size_t woken = 0;
        if (shared_->shutdown_.try_notified()) {
            woken = 0;
        } else if (connection_.connection_close_reason()) {
            woken = 1;
        } else {
            woken = co_await rt::first_of(shared_->shutdown_.notified_source(), closed_.source(),
                                          shared_->offered_.notified_source());
        }
        if (woken != 2) {
            end(woken == 0 ? RecoveryOutcome::owner_cancelled_censored : RecoveryOutcome::connection_lost);
            co_return;
        }
        if (!take_offered()) continue;
        const FollowResult result = co_await follow();
        if (result.ends) {
            end(result.outcome);
            co_return;
        }
        complete_transmission_observation(result.outcome);
        shared_->release_slot();
    }
}

rt::Task<FollowResult> CompletionObserver::follow() {
    bool first_poll = true;
    for (;;) {
        // The fixed order: the owner's stop, the connection's end, then the
        // stream's own outcome.
        if (shared_->shutdown_requested_.load())
            co_return FollowResult{RecoveryOutcome::owner_cancelled_censored, true};
        if (connection_.connection_close_reason()) co_return FollowResult{RecoveryOutcome::connection_lost, true};
        const auto subscription = stopped_.subscribe();
        const quic::driver::SendStreamStopState state = followed_->stream.check_stopped(stopped_);
        if (first_poll) {
            first_poll = false;
            const quic::Duration waited = binding_->clock_now() - followed_->record.finished_at;
            shared_->finish_to_first_poll_.record(metrics::PhaseOutcome::succeeded, elapsed_of(waited));
        }
        if (std::holds_alternative<quic::driver::StreamGone>(state))
            co_return FollowResult{RecoveryOutcome::acknowledged, false};
        if (std::holds_alternative<quic::driver::StoppedByPeer>(state))
            co_return FollowResult{RecoveryOutcome::peer_stopped, false};
        if (const auto* error = std::get_if<quic::StreamWriteError>(&state)) {
            if (error->kind() == quic::StreamWriteError::Kind::ZeroRttRejected)
                co_return FollowResult{RecoveryOutcome::zero_rtt_rejected, false};
            co_return FollowResult{RecoveryOutcome::connection_lost, true};
        }
        const std::size_t woken =
            co_await rt::first_of(shared_->shutdown_.notified_source(), closed_.source(), subscription.source());
        if (woken == 0) co_return FollowResult{RecoveryOutcome::owner_cancelled_censored, true};
        if (woken == 1) co_return FollowResult{RecoveryOutcome::connection_lost, true};
    }
}

void CompletionObserver::complete_transmission_observation(RecoveryOutcome outcome) {
    if (!followed_) return;
    const OfferedStream stream = std::move(*followed_);
    followed_.reset();
    const quic::Instant now = binding_->clock_now();
    record_transmission_observation(summary_, connection_, stream.record, outcome, now);
    shared_->bump(outcome);
    if (outcome == RecoveryOutcome::acknowledged)
        shared_->finish_to_ack_observed_.record(metrics::PhaseOutcome::succeeded,
                                                elapsed_of(now - stream.record.finished_at));
    if (shared_->slot_state() == ObserverSlotState::closed || outcome == RecoveryOutcome::connection_lost ||
        outcome == RecoveryOutcome::owner_cancelled_censored)
        return;
    if (now - previous_export_at_ >= kObservationExportInterval) emit_transport_observation_summary(false);
}

void CompletionObserver::end(RecoveryOutcome outcome) {
    if (ended_) return;
    ended_ = true;
    shared_->slot_state_.store(static_cast<std::uint8_t>(ObserverSlotState::closed));
    complete_transmission_observation(outcome);
    if (take_offered()) complete_transmission_observation(outcome);
    emit_transport_observation_summary(true);
}

void CompletionObserver::emit_transport_observation_summary(bool final_partial) {
    const quic::Instant capture_started_at = binding_->clock_now();
    const auto admission = connection_.send_admission_snapshot();
    const quic::ConnectionCounters stats = connection_.connection_stats();
    const auto remote = connection_.connection_remote_address();
    const quic::Instant capture_finished_at = binding_->clock_now();
    const std::uint64_t id = connection_.stable_connection_id();
    KLOG_INFO(kCompletionObserverTarget, "QUIC cumulative admission and transport observation",
              field("stable_connection_id", id), field("remote_address", quic::udp::socket_address_text(remote)),
              field("cumulative", true), field("final_partial", final_partial),
              field("observer_started_at", debug_form(started_at_)),
              field("capture_started_at", debug_form(capture_started_at)),
              field("capture_finished_at", debug_form(capture_finished_at)),
              field("previous_export_elapsed_ms", (previous_export_at_ - started_at_).as_millis()),
              field("export_elapsed_ms", (capture_finished_at - started_at_).as_millis()),
              field("admission_cumulative", admission_form(admission)),
              field("export_rtt_micros", stats.path.rtt.as_micros()),
              field("export_cwnd_bytes", stats.path.congestion_window),
              field("congestion_events_cumulative", stats.path.congestion_events),
              field("lost_packets_cumulative", stats.path.lost_packets),
              field("lost_bytes_cumulative", stats.path.lost_bytes),
              field("sent_packets_cumulative", stats.path.sent_packets),
              field("udp_tx_bytes_cumulative", stats.udp_tx.bytes),
              field("udp_rx_bytes_cumulative", stats.udp_rx.bytes));
    emit_transmission_summary(summary_, id);
    const CompletionObserverShared::Counters c = shared_->counters();
    const auto outcome = [&c](RecoveryOutcome o) { return c.outcomes[static_cast<std::size_t>(o)]; };
    KLOG_INFO(kCompletionObserverTarget, "QUIC sampled transport acknowledgement summary",
              field("stable_connection_id", id), field("cumulative", true), field("overflowed", c.overflowed),
              field("eligible_finished_streams", c.eligible_finished_streams), field("sampled", c.sampled),
              field("skipped_busy", c.skipped_busy), field("skipped_handoff", c.skipped_handoff),
              field("skipped_closed", c.skipped_closed), field("sampled_encoded_bytes", c.sampled_encoded_bytes),
              field("acknowledged", outcome(RecoveryOutcome::acknowledged)),
              field("peer_stopped", outcome(RecoveryOutcome::peer_stopped)),
              field("connection_lost", outcome(RecoveryOutcome::connection_lost)),
              field("zero_rtt_rejected", outcome(RecoveryOutcome::zero_rtt_rejected)),
              field("owner_cancelled_censored", outcome(RecoveryOutcome::owner_cancelled_censored)),
              field("finish_to_first_poll", metrics::debug_form(shared_->finish_to_first_poll())),
              field("finish_to_ack_observed", metrics::debug_form(shared_->finish_to_ack_observed())));
    previous_export_at_ = capture_finished_at;
}

CompletionObserverShared::Counters CompletionObserverShared::counters() const {
    Counters c;
    const auto load = [this](std::size_t i) { return counters_[i].load(std::memory_order_relaxed); };
    c.eligible_finished_streams = load(eligible_finished_streams);
    c.sampled = load(sampled);
    c.skipped_busy = load(skipped_busy);
    c.skipped_handoff = load(skipped_handoff);
    c.skipped_closed = load(skipped_closed);
    c.sampled_encoded_bytes = load(sampled_encoded_bytes);
    for (std::size_t i = 0; i < recovery_outcome_count; ++i)
        c.outcomes[i] = load(first_outcome + i);
    c.overflowed = overflowed_.load(std::memory_order_relaxed) || finish_to_first_poll_.read().overflowed ||
                   finish_to_ack_observed_.read().overflowed;
    return c;
}

metrics::SendPhaseSnapshot CompletionObserverShared::finish_to_first_poll() const {
    return metrics::send_phase_snapshot(static_cast<std::uint8_t>(metrics::SendPathKind::SampledTransport),
                                        static_cast<std::uint8_t>(metrics::SendPhase::FinishToFirstPoll),
                                        finish_to_first_poll_.read());
}

metrics::SendPhaseSnapshot CompletionObserverShared::finish_to_ack_observed() const {
    return metrics::send_phase_snapshot(static_cast<std::uint8_t>(metrics::SendPathKind::SampledTransport),
                                        static_cast<std::uint8_t>(metrics::SendPhase::FinishToAcknowledged),
                                        finish_to_ack_observed_.read());
}

void CompletionObserverShared::bump(std::size_t counter, std::uint64_t by) {
    std::atomic<std::uint64_t>& c = counters_[counter];
    std::uint64_t before = c.load(std::memory_order_relaxed);
    std::uint64_t after = 0;
    do {
        if (__builtin_add_overflow(before, by, &after)) {
            after = std::numeric_limits<std::uint64_t>::max();
            overflowed_.store(true, std::memory_order_relaxed);
        }
    } while (!c.compare_exchange_weak(before, after, std::memory_order_relaxed));
}

bool CompletionObserverShared::claim_slot(ObserverSlotState& found) {
    auto expected = static_cast<std::uint8_t>(ObserverSlotState::idle);
    const bool claimed =
        slot_state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(ObserverSlotState::following));
    found = static_cast<ObserverSlotState>(expected);
    return claimed;
}

void CompletionObserverShared::release_slot() {
    auto expected = static_cast<std::uint8_t>(ObserverSlotState::following);
    slot_state_.compare_exchange_strong(expected, static_cast<std::uint8_t>(ObserverSlotState::idle));
}

SendCompletionObserver::SendCompletionObserver(QuicConnectionHandle connection,
                                               std::shared_ptr<CompletionObserverCell> cell,
                                               metrics::RelayMetrics& metrics)
    : connection_(std::move(connection)), cell_(std::move(cell)), metrics_(&metrics) {}

SendCompletionObserver::~SendCompletionObserver() {
    if (!cell_) return;
    if (const RunningObserver* running = cell_->get()) {
        running->shared->shutdown_requested_.store(true);
        running->shared->shutdown_.notify_one();
    }
}

const CompletionObserverShared* SendCompletionObserver::shared() const {
    const RunningObserver* running = cell_ ? cell_->get() : nullptr;
    return running ? running->shared.get() : nullptr;
}

bool SendCompletionObserver::task_finished() const {
    const RunningObserver* running = cell_ ? cell_->get() : nullptr;
    return running && running->task.is_finished();
}

const RunningObserver& SendCompletionObserver::completion_observer_for_connection() const {
    return cell_->get_or_init([this] {
        auto shared = std::make_shared<CompletionObserverShared>();
        std::shared_ptr<quic::runtime::RuntimeBinding> binding = connection_.shared().lock()->runtime;
        auto observer = std::make_unique<CompletionObserver>(connection_, shared, binding);
        auto task = binding->runtime().spawn(run_observation(std::move(observer)));
        return RunningObserver{std::move(shared), std::move(task)};
    });
}

OfferLabel SendCompletionObserver::offer_transport_recovery_sample(quic::driver::SendStreamHandle stream,
                                                                   std::uint64_t encoded_bytes,
                                                                   quic::Instant finished_at, bool traced) const {
    const std::uint64_t stream_id = stream.id().value();
    const auto label = [&](OfferLabel l) {
        trace_recovery_offer(connection_.stable_connection_id(), stream_id, traced, l);
        return l;
    };
    if (!metrics_->enabled()) return label(OfferLabel::recording_disabled);
    CompletionObserverShared& shared = *completion_observer_for_connection().shared;
    shared.bump(CompletionObserverShared::eligible_finished_streams);
    ObserverSlotState found = ObserverSlotState::idle;
    if (!shared.claim_slot(found)) {
        if (found == ObserverSlotState::following) {
            shared.bump(CompletionObserverShared::skipped_busy);
            return label(OfferLabel::skipped_busy);
        }
        shared.bump(CompletionObserverShared::skipped_closed);
        return label(OfferLabel::skipped_closed);
    }
    std::unique_lock lock(shared.handoff_mutex_, std::try_to_lock);
    if (!lock) {
        shared.bump(CompletionObserverShared::skipped_handoff);
        shared.release_slot();
        return label(OfferLabel::skipped_handoff);
    }
    if (shared.slot_state() == ObserverSlotState::closed) {
        shared.bump(CompletionObserverShared::skipped_closed);
        return label(OfferLabel::skipped_closed);
    }
    const auto registered = stream.register_stream_completion();
    const StreamRegistration registration =
        registered ? StreamRegistration(*registered)
                   : StreamRegistration(std::unexpected(registration_refusal(registered.error())));
    shared.handoff_.reset();
    shared.handoff_.emplace(
        OfferedStream{FollowedStreamRecord{stream_id, finished_at, registration, traced}, std::move(stream)});
    shared.bump(CompletionObserverShared::sampled);
    shared.bump(CompletionObserverShared::sampled_encoded_bytes, encoded_bytes);
    lock.unlock();
    shared.offered_.notify_one();
    return label(registration ? OfferLabel::sampled : offer_label(registration.error()));
}

std::optional<SendCompletionObserver> new_send_completion_observer(QuicConnectionHandle connection,
                                                                   std::shared_ptr<CompletionObserverCell> cell,
                                                                   metrics::RelayMetrics& metrics) {
    const auto handshake = connection.connection_handshake_data();
    std::optional<std::string_view> alpn;
    if (handshake && handshake->protocol)
        alpn =
            std::string_view(reinterpret_cast<const char*>(handshake->protocol->data()), handshake->protocol->size());
    if (!circuit::negotiated_session_batch_protocol(alpn)) return std::nullopt;
    return SendCompletionObserver(std::move(connection), std::move(cell), metrics);
}

void trace_recovery_offer(std::uint64_t stable_connection_id, std::uint64_t stream_id, bool traced, OfferLabel label) {
    if (!traced) return;
    auto record = metrics::begin_packet_trace_record();
    if (!record) return;
    KLOG_TRACE(metrics::packet_path_target, "QUIC bounded recovery sample admission",
               field("trace_sequence", record->trace_sequence), field("trace_us", record->trace_us),
               field("stage", "transport_recovery_offer"), field("stable_connection_id", stable_connection_id),
               field("stream_id", stream_id), field("outcome", offer_label_text(label)));
}

}  // namespace korvane::relay::transport
