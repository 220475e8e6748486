/*
 * Turns the elapsed time of a step into atomic counter updates, and copies or merges those
 * counters. A recorded time is first cut to microseconds, then raises the outcome's count, the
 * total, the maximum and one histogram bucket; a receive histogram also adds the timer's
 * sub-counters. Sums wrap instead of stopping, and a flag that is only ever set tells that this
 * happened. The atomics are relaxed, so a reader may see part of a record.
 */
#include "relay/metrics/phase_cell.hpp"

#include <algorithm>
#include <limits>

namespace korvane::relay::metrics {

ElapsedTime ElapsedTime::from(std::chrono::nanoseconds span) {
    if (span.count() <= 0) return {};
    auto count = static_cast<std::uint64_t>(span.count());
    // 1,500,000,000 ns becomes 1 s and 500,000,000 ns; the remainder stays below 10^9 and so fits
    // 32 bits.
    return {count / 1'000'000'000u, static_cast<std::uint32_t>(count % 1'000'000'000u)};
}

ElapsedTime ElapsedTime::between(std::chrono::steady_clock::time_point start,
                                 std::chrono::steady_clock::time_point end) {
    return from(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
}

ElapsedMicros to_micros(ElapsedTime elapsed) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t whole;
    // Only a hand-built time can overflow here: 64-bit nanoseconds end near 9.2 billion seconds,
    // far below the limit of about 18 trillion.
    if (__builtin_mul_overflow(elapsed.seconds, std::uint64_t{1'000'000}, &whole)) return {max, false};
    std::uint64_t micros;
    // The division cuts, so a step of 999 ns counts as 0 us.
    if (__builtin_add_overflow(whole, std::uint64_t{elapsed.nanos / 1'000u}, &micros)) return {max, false};
    return {micros, true};
}

void PhaseCell::record(PhaseOutcome outcome, ElapsedTime elapsed) {
    ElapsedMicros m = to_micros(elapsed);
    bool wrapped = !m.fits;
    std::atomic<std::uint64_t>& counter = outcome == PhaseOutcome::succeeded ? succeeded_
                                          : outcome == PhaseOutcome::failed  ? failed_
                                                                             : cancelled_;
    wrapped |= add_wrapped(counter, 1);
    wrapped |= add_wrapped(total_micros_, m.micros);
    std::uint64_t seen = lifetime_maximum_micros_.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop also ends once another thread has stored an
    // equal or larger maximum.
    while (seen < m.micros &&
           !lifetime_maximum_micros_.compare_exchange_weak(seen, m.micros, std::memory_order_relaxed)) {
    }
    // 1,000 us goes to bucket 10 (512 to 1,023); the largest value goes to bucket 64, the last.
    wrapped |= add_wrapped(log2_micros_[log2_bucket(m.micros)], 1);
    if (wrapped) mark_overflowed();
}

PhaseCell::Counters PhaseCell::read() const {
    Counters c;
    c.succeeded = succeeded_.load(std::memory_order_relaxed);
    c.failed = failed_.load(std::memory_order_relaxed);
    c.cancelled = cancelled_.load(std::memory_order_relaxed);
    c.total_micros = total_micros_.load(std::memory_order_relaxed);
    c.lifetime_maximum_micros = lifetime_maximum_micros_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < log2_bucket_count; ++i)
        c.log2_micros[i] = log2_micros_[i].load(std::memory_order_relaxed);
    c.overflowed = overflowed_.load(std::memory_order_relaxed);
    return c;
}

namespace {

// Adds `amount` to `sum`; true when it wrapped.
bool add_to(std::uint64_t& sum, std::uint64_t amount) {
    return __builtin_add_overflow(sum, amount, &sum);
}

}  // namespace

void merge_counters(PhaseCell::Counters& into, const PhaseCell::Counters& from) {
    bool wrapped = from.overflowed;
    wrapped |= add_to(into.succeeded, from.succeeded);
    wrapped |= add_to(into.failed, from.failed);
    wrapped |= add_to(into.cancelled, from.cancelled);
    wrapped |= add_to(into.total_micros, from.total_micros);
    into.lifetime_maximum_micros = std::max(into.lifetime_maximum_micros, from.lifetime_maximum_micros);
    for (std::size_t i = 0; i < log2_bucket_count; ++i)
        wrapped |= add_to(into.log2_micros[i], from.log2_micros[i]);
    into.overflowed = into.overflowed || wrapped;
}

// The blocks have no overflow flag, so the caller must carry the answer into the flag of the
// merged cell.
bool merge_blocks(std::array<OutcomeBlock, 3>& into, const std::array<OutcomeBlock, 3>& from) {
    bool wrapped = false;
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t i = 0; i < receive_sub_counter_count; ++i)
            wrapped |= add_to(into[b][i], from[b][i]);
    return wrapped;
}

void ReceiveHistogram::record(PhaseOutcome outcome, ElapsedTime elapsed, const OutcomeBlock& sub_counters,
                              bool sub_counters_overflowed) {
    cell_.record(outcome, elapsed);
    // The outcome's value is the block index, so a new outcome needs a larger array and wider
    // loops.
    auto& block = blocks_[static_cast<std::size_t>(outcome)];
    bool wrapped = sub_counters_overflowed;
    for (std::size_t i = 0; i < receive_sub_counter_count; ++i)
        wrapped |= add_wrapped(block[i], sub_counters[i]);
    // The cell's flag stands for the blocks too.
    if (wrapped) cell_.mark_overflowed();
}

std::array<OutcomeBlock, 3> ReceiveHistogram::read_blocks() const {
    std::array<OutcomeBlock, 3> out{};
    for (std::size_t b = 0; b < 3; ++b)
        for (std::size_t i = 0; i < receive_sub_counter_count; ++i)
            out[b][i] = blocks_[b][i].load(std::memory_order_relaxed);
    return out;
}

}  // namespace korvane::relay::metrics
