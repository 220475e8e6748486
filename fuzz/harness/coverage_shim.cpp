// Coverage for fuzz targets built by g++. Debian's clang cannot compile this
// tree, so the code is built by g++ with -fsanitize-coverage=trace-pc,trace-cmp
// and linked to libFuzzer's engine from libclang-rt-14-dev. g++ reports
// every basic block through __sanitizer_cov_trace_pc(); this file turns those
// calls into edge counts in a table of 8-bit counters that it registers with
// the engine, the way clang's inline counters would be. The comparison hooks
// (trace-cmp) go to the engine directly, except the floating-point ones that
// only g++ emits, which are ignored. The engine's own trace_pc (which refuses
// this instrumentation) is made weak in the copy of its archive the build
// links (fuzz/CMakeLists.txt), so this definition is the one used.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kCounters];
// (pc, flags) pairs, one per counter, so the engine can report how many
// counters have been reached ("cov:" in its status lines).
std::uintptr_t counter_table[2 * kCounters];
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

__attribute__((constructor, no_sanitize_coverage)) static void register_counters() {
    for (std::size_t i = 0; i < kCounters; ++i)
        counter_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(counter_table, counter_table + 2 * kCounters);
}

// The edge from the previous block to this one, hashed into the table.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t block = (pc * 0x9E3779B97F4A7C15ull) >> 48;
    std::uint8_t& counter = counters[(block ^ previous_block) & (kCounters - 1)];
    counter = static_cast<std::uint8_t>(counter + 1);
    previous_block = block >> 1;
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
