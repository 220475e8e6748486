// The send completion observer of one relay connection. The senders of the
// relay transport write each payload on a QUIC stream, finish it and offer
// it here. The observer follows at most one of those streams at a time until
// the QUIC layer says what became of it (acknowledged, stopped by the peer,
// lost with the connection, rejected as 0-RTT, or abandoned when the owner
// stopped observing), measures how long that took, and logs cumulative
// summaries of the connection's admission and transport behaviour at most
// every 5 seconds, and once more when it ends. A stream finished while
// another is followed is only counted, so the followed subset leans towards
// streams finished while the connection is quiet.
//
// Offers never wait and never fail a send: one compare-and-swap claims the
// slot, its lock is only tried, and every problem becomes an offer label or
// a counter. One observation task per connection consumes the slot; it is
// started by the first offer and holds a connection handle, so the
// observer's owner stops it by dropping the observer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sync/set_once.hpp"
#include "quic/driver/connection_handle.hpp"
#include "quic/driver/stream_handles.hpp"
#include "quic/runtime/runtime_binding.hpp"
#include "relay/metrics/phase_cell.hpp"
#include "relay/metrics/phase_snapshot.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/completion_observer/transmission/recovery_outcome.hpp"
#include "relay/transport/completion_observer/transmission/transmission_summary.hpp"

namespace korvane::relay::transport {

inline constexpr std::string_view kCompletionObserverTarget = "relay_lib::transport::completion_observer";
// Completions closer together than this share one periodic export.
inline constexpr quic::Duration kObservationExportInterval = quic::Duration::from_secs(5);

enum class ObserverSlotState : std::uint8_t { idle = 0, following = 1, closed = 2 };

// A finished stream handed from an offer to the observation task.
struct OfferedStream {
    FollowedStreamRecord record;
    quic::driver::SendStreamHandle stream;
};

// The state an observer's offers and its observation task share.
class CompletionObserverShared {
public:
    struct Counters {
        std::uint64_t eligible_finished_streams = 0;
        std::uint64_t sampled = 0;
        std::uint64_t skipped_busy = 0;
        std::uint64_t skipped_handoff = 0;
        std::uint64_t skipped_closed = 0;
        std::uint64_t sampled_encoded_bytes = 0;
        std::array<std::uint64_t, recovery_outcome_count> outcomes{};
        bool overflowed = false;
    };
    Counters counters() const;
    ObserverSlotState slot_state() const { return static_cast<ObserverSlotState>(slot_state_.load()); }
    // The two latency histograms as grid snapshots (scope SampledTransport).
    metrics::SendPhaseSnapshot finish_to_first_poll() const;
    metrics::SendPhaseSnapshot finish_to_ack_observed() const;

private:
    friend class SendCompletionObserver;
    friend class CompletionObserver;

    enum Counter : std::size_t {
        eligible_finished_streams,
        sampled,
        skipped_busy,
        skipped_handoff,
        skipped_closed,
        sampled_encoded_bytes,
        first_outcome,
    };
    void bump(std::size_t counter, std::uint64_t by = 1);
    void bump(RecoveryOutcome outcome) { bump(first_outcome + static_cast<std::size_t>(outcome)); }
    bool claim_slot(ObserverSlotState& found);
    // following -> idle, leaving a closed slot closed.
    void release_slot();

    // Signalled (one stored wake-up) when the hand-off slot was filled.
    platform::runtime::Notify offered_;
    // Signalled (one stored wake-up) to stop the observation task.
    platform::runtime::Notify shutdown_;
    // Set with the `shutdown_` signal, so a poll of the stream's outcome
    // can look at it first without waiting.
    std::atomic<bool> shutdown_requested_{false};
    std::mutex handoff_mutex_;
    std::optional<OfferedStream> handoff_;
    std::array<std::atomic<std::uint64_t>, first_outcome + recovery_outcome_count> counters_{};
    metrics::PhaseCell finish_to_first_poll_;
    metrics::PhaseCell finish_to_ack_observed_;
    std::atomic<std::uint8_t> slot_state_{static_cast<std::uint8_t>(ObserverSlotState::idle)};
    std::atomic<bool> overflowed_{false};
};

// What the first offer starts: the shared state and the observation task.
struct RunningObserver {
    std::shared_ptr<CompletionObserverShared> shared;
    platform::runtime::JoinHandle<void> task;
};

// The relay connection's observer cell: empty until the first offer.
using CompletionObserverCell = platform::sync::SetOnce<RunningObserver>;

// The observer record a relay connection keeps.
class SendCompletionObserver {
public:
    SendCompletionObserver(quic::driver::QuicConnectionHandle connection, std::shared_ptr<CompletionObserverCell> cell,
                           metrics::RelayMetrics& metrics);
    SendCompletionObserver(SendCompletionObserver&&) noexcept = default;
    SendCompletionObserver& operator=(SendCompletionObserver&&) = delete;
    // Wakes `shutdown`: the observation task ends and lets the connection go.
    ~SendCompletionObserver();

    // Offers a stream its sender has just finished; never waits. `traced`:
    // the stream carries a packet-path trace.
    // Safe from any number of senders at once.
    OfferLabel offer_transport_recovery_sample(quic::driver::SendStreamHandle stream, std::uint64_t encoded_bytes,
                                               quic::Instant finished_at, bool traced) const;

    // Null before the first offer that got past the recording switch.
    const CompletionObserverShared* shared() const;
    // Whether the observation task has ended (false before it started).
    bool task_finished() const;

private:
    const RunningObserver& completion_observer_for_connection() const;

    quic::driver::QuicConnectionHandle connection_;
    std::shared_ptr<CompletionObserverCell> cell_;
    metrics::RelayMetrics* metrics_;
};

// The observer of a connection that negotiated the session batch protocol;
// none for any other connection (both handles are then released).
std::optional<SendCompletionObserver> new_send_completion_observer(
    quic::driver::QuicConnectionHandle connection, std::shared_ptr<CompletionObserverCell> cell,
    metrics::RelayMetrics& metrics = metrics::relay_metrics());

// The packet-path trace event of one offer (only while tracing is on and a
// trace record is left).
void trace_recovery_offer(std::uint64_t stable_connection_id, std::uint64_t stream_id, bool traced, OfferLabel label);

}  // namespace korvane::relay::transport
