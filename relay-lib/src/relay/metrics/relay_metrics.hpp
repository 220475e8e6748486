// The relay library's process-wide measuring record: byte counters, the
// send-phase grid (6 send paths x 12 phases), ten receive-phase histograms
// and a window of recent proof-of-work durations. The transport, the client
// network layer, the sessions and the VPN bridge record into it lock-free;
// the VPN bridge reports interval differences of its snapshots. The phase
// cells and byte counters are kept once per shard: each thread records into
// the shard it was given (threads are spread over the shards in turn), so
// threads seldom write the same cache lines, and snapshots sum the shards.
#pragma once

#include "relay/metrics/phase_cell.hpp"
#include "relay/metrics/phase_snapshot.hpp"
#include "relay/metrics/phase_timer.hpp"
#include "relay/metrics/send_phase.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace korvane::relay::metrics {

inline constexpr std::size_t send_phase_cell_count = send_path_kind_count * send_phase_count;
inline constexpr std::size_t proof_of_work_window_limit = 1000;
inline constexpr std::size_t metrics_shard_count = 8;

class RelayMetrics {
public:
    // The process-wide record is always on; an off record exists for tests
    // of the paths that must then do nothing.
    enum class Switch { on, off };

    explicit RelayMetrics(Switch state = Switch::on) : enabled_(state == Switch::on) {}
    RelayMetrics(const RelayMetrics&) = delete;
    RelayMetrics& operator=(const RelayMetrics&) = delete;

    bool enabled() const { return enabled_; }

    // Both counters of the direction and the total grow by `bytes`; false
    // (nothing counted) while switched off.
    bool add_sent_bytes(std::uint64_t bytes);
    bool add_received_bytes(std::uint64_t bytes);

    struct ByteCounts {
        std::array<std::uint64_t, 2> sent{};
        std::array<std::uint64_t, 2> received{};
        std::uint64_t total = 0;
    };
    ByteCounts byte_counts() const;

    // A timer on grid cell [scope][phase], stamped with the current instant
    // (or `start`) only while switched on; otherwise inert.
    PhaseTimer start_phase_timer(SendPathKind scope, SendPhase phase);
    PhaseTimer start_phase_timer(SendPathKind scope, SendPhase phase, MonotonicInstant start);
    // Records an already measured duration as succeeded.
    void record_phase_sample(SendPathKind scope, SendPhase phase, ElapsedTime elapsed);
    // The 72 cells, scope-major (cell i: scope i / 12, phase i % 12).
    std::array<SendPhaseSnapshot, send_phase_cell_count> snapshot_phase_histograms() const;

    // A timer on receive histogram `index` (0..9); nothing while switched
    // off or for an index out of range.
    std::optional<ReceivePhaseTimer> begin_receive_phase(std::uint8_t index);
    std::optional<ReceivePhaseTimer> begin_receive_phase(std::uint8_t index, MonotonicInstant start);
    std::array<ReceivePhaseSnapshot, receive_phase_count> snapshot_receive_phases() const;

    // Newest first; at most 1,000 durations in milliseconds.
    void record_proof_of_work_duration(double milliseconds);
    std::vector<double> proof_of_work_window() const;

private:
    struct alignas(64) Shard {
        std::array<PhaseCell, send_phase_cell_count> grid;
        std::array<ReceiveHistogram, receive_phase_count> receive;
        std::array<std::atomic<std::uint64_t>, 2> sent{};
        std::array<std::atomic<std::uint64_t>, 2> received{};
        std::atomic<std::uint64_t> total{0};
    };
    // The calling thread's shard.
    Shard& shard();
    PhaseCell& cell(SendPathKind scope, SendPhase phase) {
        return shard().grid[static_cast<std::size_t>(scope) * send_phase_count + static_cast<std::size_t>(phase)];
    }

    const bool enabled_;
    std::unique_ptr<std::array<Shard, metrics_shard_count>> shards_ =
        std::make_unique<std::array<Shard, metrics_shard_count>>();
    mutable std::mutex proof_of_work_mutex_;
    std::deque<double> proof_of_work_window_;
};

// The process-wide record, created on first use and never freed.
RelayMetrics& relay_metrics();

}  // namespace korvane::relay::metrics
