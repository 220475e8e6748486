// The records of per-peer delivery accounting: one `DeliveryGroup` per
// remote peer (what that peer's sockets have sent and had acknowledged,
// with the rate model's state), the `DeliveryRecord`s a socket keeps for
// runs of first-transmission bytes, the handle that names a group in its
// slab, and the snapshots the socket driver exchanges with a group once per
// pass. The accounting that fills them is in `delivery_membership` and
// `delivery_slab`; the rate model in `model`.
#pragma once

#include "tcpip/ip_wire/seq_number.hpp"
#include "tcpip/stack_time/stack_clock.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvane::tcpip::socket::tcp::delivery {

using ip_wire::SeqNumber;
using stack_time::StackDuration;
using stack_time::StackInstant;

// Runs of first-transmission bytes share a record while it holds at most
// this many bytes; a socket reserves one record per `kRecordSpan` bytes of
// send buffer, plus `kSpareRecords`.
inline constexpr std::uint64_t kRecordShareLimit = 49'151;
inline constexpr std::uint64_t kRecordSpan = 49'152;
inline constexpr std::size_t kSpareRecords = 2;
// Memory a socket costs in delivery bookkeeping: per reserved record, and
// the fixed part (membership and spare records).
inline constexpr std::uint64_t kRecordMemory = 80;
inline constexpr std::uint64_t kMembershipMemory = 776;

// The rate model's numbers.
inline constexpr StackDuration kProbeInterval = std::chrono::seconds(5);
inline constexpr StackDuration kIdleRestart = std::chrono::seconds(10);
inline constexpr StackDuration kProbeMinDuration = std::chrono::milliseconds(200);
// The aggregation allowance covers at most this much time at the estimated
// bandwidth.
inline constexpr std::uint64_t kAggregationWindowMicros = 30'000;
// Headroom on top of the bandwidth-delay product, and the least target
// after filling.
inline constexpr std::uint64_t kTargetHeadroom = 49'152;
inline constexpr std::uint64_t kSteadyTargetFloor = 98'304;
// Filling ends after this many round trips with bandwidth growth below
// `kFillingGrowthPercent`.
inline constexpr std::uint8_t kFillingStallRounds = 3;
inline constexpr std::uint64_t kFillingGrowthPercent = 125;
inline constexpr std::size_t kModelSlots = 3;

// A group in its slab: the slot index and the slot's generation when the
// group was created.
struct GroupHandle {
    std::uint32_t index = 0;
    std::uint64_t generation = 0;

    friend bool operator==(const GroupHandle&, const GroupHandle&) = default;
};

enum class ModelPhase : std::uint8_t {
    // The normal state.
    Steady,
    // A probe waits for the retained bytes to fall to the probe window.
    Draining,
    // The probe window holds for at least 200 ms and one round trip.
    Probing,
};

// How the last retransmission of a socket came about.
enum class RetransmissionKind : std::uint8_t { Unclassified, Fast, Timeout };

// One run of first-transmission bytes of a socket, with the group's
// delivery state when it was sent.
struct DeliveryRecord {
    std::uint64_t bytes = 0;
    // The last send of the run.
    StackInstant sent_at;
    std::uint64_t delivered_at_send = 0;
    StackInstant delivered_instant_at_send;
    StackInstant first_sent_at_send;
    std::uint64_t demand_epoch_at_send = 0;
    std::uint64_t group_identity = 0;
    // The probe the record was sent in; 0 in steady phase.
    std::uint64_t probe_marker = 0;
    SeqNumber start;
    SeqNumber end;
    bool probe_eligible = false;
    // No socket of the group had demand when it was sent.
    bool app_limited = false;
    // Some of its bytes were sent again.
    bool retransmitted = false;
    bool partly_acknowledged = false;
};
// What `socket_memory_estimate` charges for each record.
static_assert(sizeof(DeliveryRecord) <= kRecordMemory);

// The delivery counters a group reports, in the order of its report.
struct DeliveryCounters {
    std::uint64_t delivered_bytes = 0;
    std::uint64_t retransmitted_payload_bytes = 0;
    std::uint64_t fast_retransmit_transitions = 0;
    std::uint64_t timeout_retransmit_transitions = 0;
    std::uint64_t fast_retransmitted_payload_bytes = 0;
    std::uint64_t timeout_retransmitted_payload_bytes = 0;
    std::uint64_t unclassified_retransmitted_payload_bytes = 0;
    // Retransmission-timer delays that expired.
    std::optional<std::uint64_t> timeout_selected_rto_last_micros;
    std::optional<std::uint64_t> timeout_selected_rto_min_micros;
    std::optional<std::uint64_t> timeout_selected_rto_max_micros;
    // The largest lateness of a fired retransmission timer.
    std::uint64_t timeout_dispatch_overdue_max_micros = 0;
    std::uint64_t dsack_reports = 0;
    std::uint64_t dsack_reported_bytes = 0;
    // A retransmission counter reached its maximum.
    bool recovery_counters_saturated = false;
    // First-transmission bytes sent and not yet acknowledged, over all
    // sockets.
    std::uint64_t original_outstanding_bytes = 0;
    // The current maximum bandwidth estimate.
    std::uint64_t bytes_per_second = 0;
    // The minimum round-trip time.
    std::optional<std::uint64_t> propagation_rtt_micros;
    // The budget of bytes the peer's sockets may hold in their send buffers.
    std::uint64_t target_bytes = 0;

    friend bool operator==(const DeliveryCounters&, const DeliveryCounters&) = default;
};

// What the socket driver knows of a peer at a pass.
struct PeerSnapshot {
    // The peer's bytes in its sockets' send buffers.
    std::uint64_t retained_bytes = 0;
    // The most those sockets can hold.
    std::uint64_t cap = 0;
    // The largest RTO among the peer's sockets.
    StackDuration largest_rto{0};
    // The peer's earliest socket deadline.
    std::optional<StackInstant> deadline;
    // The largest effective MSS among the peer's sockets.
    std::uint64_t largest_mss = 0;
};

// What a group gives back to the socket driver after a pass.
struct GroupSnapshot {
    ModelPhase phase = ModelPhase::Steady;
    // While a probe runs: the instant it gives up.
    std::optional<StackInstant> probe_deadline;
    DeliveryCounters counters;

    friend bool operator==(const GroupSnapshot&, const GroupSnapshot&) = default;
};

struct DeliveryGroup {
    DeliveryCounters counters;

    std::optional<std::uint64_t> startup_window;
    std::uint64_t initial_window = 0;
    // The inputs the initial window was last computed from.
    std::uint64_t initial_window_mss = 0;
    std::uint64_t initial_window_cap = 0;

    std::optional<std::uint64_t> latest_rtt_micros;
    std::optional<StackInstant> deadline;

    ModelPhase phase = ModelPhase::Steady;
    StackInstant probe_started_at;
    std::optional<std::uint64_t> probe_min_rtt_micros;
    std::uint64_t probe_marker = 0;
    std::uint64_t probe_window = 0;
    StackInstant probe_deadline;
    std::uint64_t saved_target = 0;
    std::uint64_t saved_round_trips = 0;

    std::uint64_t cap = 0;
    std::uint64_t retained_bytes = 0;

    // Reset whenever the group goes from nothing outstanding to something
    // outstanding; each rate sample moves the first-sent instant to the send
    // instant of the record it measured.
    StackInstant delivered_instant;
    StackInstant first_sent_instant;

    // Sockets with demand; incremented each time the count falls to 0.
    std::uint64_t demand_count = 0;
    std::uint64_t demand_epoch = 0;

    std::uint64_t identity = 0;
    StackInstant last_active;

    // One bandwidth and one aggregation slot per delivery round trip.
    std::array<std::uint64_t, kModelSlots> bandwidth_slots{};
    std::array<std::uint64_t, kModelSlots> aggregation_slots{};
    std::size_t slot = 0;
    std::uint64_t round_trips = 0;
    std::uint64_t round_trip_end = 0;
    StackInstant aggregation_epoch_start;
    std::uint64_t aggregation_epoch_delivered = 0;
    std::uint64_t full_bandwidth_reference = 0;

    std::uint64_t largest_rto_micros = 0;
    std::uint64_t largest_mss = 0;

    StackInstant next_probe;
    std::uint64_t probe_count = 0;

    bool filling = true;
    // The target may only fall.
    bool hold = false;
    std::uint8_t rounds_without_growth = 0;

    GroupSnapshot snapshot() const {
        return GroupSnapshot{phase, phase == ModelPhase::Steady ? std::nullopt : std::optional(probe_deadline),
                             counters};
    }
};

}  // namespace korvane::tcpip::socket::tcp::delivery
