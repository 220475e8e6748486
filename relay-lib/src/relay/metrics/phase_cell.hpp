// The counting cells behind the relay metrics' timing tables: one cell per
// send phase of each send path, and the receive-phase histograms (a cell
// plus per-outcome sums of the timers' sub-counters). Recording is atomic,
// lock-free and allocation-free, so every packet path may record.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvane::relay::metrics {

enum class PhaseOutcome : std::uint8_t { succeeded = 0, failed = 1, cancelled = 2 };

inline constexpr std::size_t log2_bucket_count = 65;
inline constexpr std::size_t receive_sub_counter_count = 11;

// An elapsed time as whole seconds and nanoseconds, wide enough that its
// microseconds may not fit 64 bits.
struct ElapsedTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    // Negative spans (a clock read out of order) count as zero.
    static ElapsedTime from(std::chrono::nanoseconds span);
    static ElapsedTime between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);
};

// Microseconds of `elapsed` (seconds x 1,000,000 + nanoseconds / 1,000);
// `fits` is false when that exceeds 64 bits and `micros` is then 2^64 - 1.
struct ElapsedMicros {
    std::uint64_t micros;
    bool fits;
};
ElapsedMicros to_micros(ElapsedTime elapsed);

// Bucket 0 holds 0 us; bucket k (1..64) holds 2^(k-1) .. 2^k - 1 us.
constexpr std::size_t log2_bucket(std::uint64_t micros) {
    std::size_t bucket = 0;
    while (micros != 0) {
        ++bucket;
        micros >>= 1;
    }
    return bucket;
}

using OutcomeBlock = std::array<std::uint64_t, receive_sub_counter_count>;

class PhaseCell {
public:
    void record(PhaseOutcome outcome, ElapsedTime elapsed);

    struct Counters {
        std::uint64_t succeeded = 0;
        std::uint64_t failed = 0;
        std::uint64_t cancelled = 0;
        std::uint64_t total_micros = 0;
        std::uint64_t lifetime_maximum_micros = 0;
        std::array<std::uint64_t, log2_bucket_count> log2_micros{};
        bool overflowed = false;
    };
    // Each counter read atomically; the cell as a whole is not one instant.
    Counters read() const;

    void mark_overflowed() { overflowed_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> succeeded_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> cancelled_{0};
    std::atomic<std::uint64_t> total_micros_{0};
    std::atomic<std::uint64_t> lifetime_maximum_micros_{0};
    std::array<std::atomic<std::uint64_t>, log2_bucket_count> log2_micros_{};
    std::atomic<bool> overflowed_{false};
};

// Adds `from` into `into`, as if one cell had recorded both: counts and
// sums add (a sum that wraps marks the result overflowed), the maximum is
// the larger one.
void merge_counters(PhaseCell::Counters& into, const PhaseCell::Counters& from);
// Adds the outcome blocks of `from` into `into`; true when a sum wrapped.
bool merge_blocks(std::array<OutcomeBlock, 3>& into, const std::array<OutcomeBlock, 3>& from);

class ReceiveHistogram {
public:
    // Records the elapsed time and adds `sub_counters` to the outcome's
    // block; `sub_counters_overflowed` (the timer's own flag) marks the cell.
    void record(PhaseOutcome outcome, ElapsedTime elapsed, const OutcomeBlock& sub_counters,
                bool sub_counters_overflowed);

    PhaseCell::Counters read_cell() const { return cell_.read(); }
    std::array<OutcomeBlock, 3> read_blocks() const;

private:
    PhaseCell cell_;
    std::array<std::array<std::atomic<std::uint64_t>, receive_sub_counter_count>, 3> blocks_{};
};

// Adds `amount` to `counter` and answers whether the sum wrapped.
inline bool add_wrapped(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    std::uint64_t before = counter.fetch_add(amount, std::memory_order_relaxed);
    return before + amount < before;
}

}  // namespace korvane::relay::metrics
