/*
 * Counts traffic bytes and phase timings in per-thread shards and adds the shards together when a
 * snapshot is asked for. Recording methods look at the switch, find the calling thread's shard and
 * write there without a lock, so a snapshot taken under load may pair newer values of one counter
 * with older values of another. Proof-of-work durations go another way: all threads share one
 * window behind a mutex.
 */
#include "relay/metrics/relay_metrics.hpp"

namespace korvane::relay::metrics {

namespace {

// Three separate atomic additions: a concurrent reader can find the pair already grown and the
// total not yet. Relaxed order is enough because no other data is published through these
// counters.
void add_both(std::array<std::atomic<std::uint64_t>, 2>& pair, std::atomic<std::uint64_t>& total, std::uint64_t bytes) {
    pair[0].fetch_add(bytes, std::memory_order_relaxed);
    pair[1].fetch_add(bytes, std::memory_order_relaxed);
    total.fetch_add(bytes, std::memory_order_relaxed);
}

std::atomic<std::size_t> next_shard{0};

}  // namespace

RelayMetrics::Shard& RelayMetrics::shard() {
    // Drawn once per thread, on its first call, and then used for every RelayMetrics object. The
    // ninth thread gets 8 % 8 = 0 and joins the first on shard 0, so shard fields must stay
    // atomic.
    static thread_local const std::size_t index =
        next_shard.fetch_add(1, std::memory_order_relaxed) % metrics_shard_count;
    return (*shards_)[index];
}

bool RelayMetrics::add_sent_bytes(std::uint64_t bytes) {
    if (!enabled_) return false;
    Shard& own = shard();
    add_both(own.sent, own.total, bytes);
    return true;
}

bool RelayMetrics::add_received_bytes(std::uint64_t bytes) {
    if (!enabled_) return false;
    Shard& own = shard();
    add_both(own.received, own.total, bytes);
    return true;
}

RelayMetrics::ByteCounts RelayMetrics::byte_counts() const {
    // Counters wrap, so the sum of the shards is the count a single
    // counter would hold.
    ByteCounts c;
    for (const Shard& s : *shards_) {
        for (std::size_t i = 0; i < 2; ++i) {
            c.sent[i] += s.sent[i].load(std::memory_order_relaxed);
            c.received[i] += s.received[i].load(std::memory_order_relaxed);
        }
        c.total += s.total.load(std::memory_order_relaxed);
    }
    return c;
}

PhaseTimer RelayMetrics::start_phase_timer(SendPathKind scope, SendPhase phase) {
    if (!enabled_) return PhaseTimer(&cell(scope, phase), std::nullopt);
    // The cell is picked from the shard of the thread that starts the timer, whichever thread ends
    // it.
    return PhaseTimer(&cell(scope, phase), std::chrono::steady_clock::now());
}

PhaseTimer RelayMetrics::start_phase_timer(SendPathKind scope, SendPhase phase, MonotonicInstant start) {
    return PhaseTimer(&cell(scope, phase), enabled_ ? std::optional(start) : std::nullopt);
}

void RelayMetrics::record_phase_sample(SendPathKind scope, SendPhase phase, ElapsedTime elapsed) {
    if (!enabled_) return;
    cell(scope, phase).record(PhaseOutcome::succeeded, elapsed);
}

std::array<SendPhaseSnapshot, send_phase_cell_count> RelayMetrics::snapshot_phase_histograms() const {
    std::array<SendPhaseSnapshot, send_phase_cell_count> out;
    for (std::size_t i = 0; i < send_phase_cell_count; ++i) {
        PhaseCell::Counters sum;
        for (const Shard& s : *shards_)
            merge_counters(sum, s.grid[i].read());
        // Reverses the index formula of `cell`: i = 29 gives scope 29 / 12 = 2 and phase 29 % 12 =
        // 5.
        out[i] = send_phase_snapshot(static_cast<std::uint8_t>(i / send_phase_count),
                                     static_cast<std::uint8_t>(i % send_phase_count), sum);
    }
    return out;
}

std::optional<ReceivePhaseTimer> RelayMetrics::begin_receive_phase(std::uint8_t index) {
    if (!enabled_ || index >= receive_phase_count) return std::nullopt;
    return ReceivePhaseTimer(&shard().receive[index], std::chrono::steady_clock::now());
}

std::optional<ReceivePhaseTimer> RelayMetrics::begin_receive_phase(std::uint8_t index, MonotonicInstant start) {
    if (!enabled_ || index >= receive_phase_count) return std::nullopt;
    return ReceivePhaseTimer(&shard().receive[index], start);
}

std::array<ReceivePhaseSnapshot, receive_phase_count> RelayMetrics::snapshot_receive_phases() const {
    std::array<ReceivePhaseSnapshot, receive_phase_count> out;
    for (std::size_t i = 0; i < receive_phase_count; ++i) {
        PhaseCell::Counters cell;
        std::array<OutcomeBlock, 3> blocks{};
        for (const Shard& s : *shards_) {
            merge_counters(cell, s.receive[i].read_cell());
            // The merge stands left of || so that it runs for every shard; with the flag first,
            // one overflow would skip the remaining blocks.
            cell.overflowed = merge_blocks(blocks, s.receive[i].read_blocks()) || cell.overflowed;
        }
        out[i] = receive_phase_snapshot(static_cast<std::uint8_t>(i), cell, blocks);
    }
    return out;
}

void RelayMetrics::record_proof_of_work_duration(double milliseconds) {
    if (!enabled_) return;
    std::lock_guard lock(proof_of_work_mutex_);
    // Makes room at the old end first, so the window never exceeds its limit.
    while (proof_of_work_window_.size() >= proof_of_work_window_limit)
        proof_of_work_window_.pop_back();
    proof_of_work_window_.push_front(milliseconds);
}

std::vector<double> RelayMetrics::proof_of_work_window() const {
    std::lock_guard lock(proof_of_work_mutex_);
    return {proof_of_work_window_.begin(), proof_of_work_window_.end()};
}

RelayMetrics& relay_metrics() {
    // Initialisation of a local static is thread-safe, and since no destructor runs, threads still
    // recording during process exit find the object alive.
    static RelayMetrics* metrics = new RelayMetrics(RelayMetrics::Switch::on);
    return *metrics;
}

}  // namespace korvane::relay::metrics
