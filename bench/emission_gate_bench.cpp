// Cost of the emission gate's common case: one request granted at once and
// its reservation released, with no policy enforced and with an enforced
// policy that has the credit, nobody queued and nobody else on the lock.
// Reports heap allocations per grant and release (the target is none).
#include "counting_allocations.hpp"

#include "platform/runtime/runtime.hpp"
#include "relay/transport/emission_gate/emission_gate.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

namespace {

namespace rt = korvane::platform::runtime;
namespace transport = korvane::relay::transport;

constexpr std::uint64_t kPayloadBytes = 1200;

// The benchmark loop runs inside one task, so each grant is awaited as the
// senders await it.
rt::Task<void> grant_and_release(benchmark::State* state, transport::EmissionGate gate) {
    std::uint64_t refused = 0;
    std::uint64_t allocations = 0;
    // The first request fills the runtime's reusable coroutine frames.
    (void)co_await transport::acquire_emission_reservation(gate, kPayloadBytes, std::nullopt, false);
    for (auto _ : *state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        {
            // Released at the end of this block.
            auto granted = co_await transport::acquire_emission_reservation(gate, kPayloadBytes, std::nullopt, false);
            if (!granted) ++refused;
            benchmark::DoNotOptimize(granted);
        }
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    if (refused != 0) state->SkipWithError("a request was not granted at once");
    state->counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void run(benchmark::State& state, bool enforced) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    transport::EmissionGate gate = transport::new_emission_gate();
    // Enough rate and starting credit that every request is granted at once.
    if (enforced) transport::set_emission_policy(gate, true, transport::kEmissionByteBound, 1'000'000);
    auto outcome = runtime.block_on(grant_and_release(&state, gate));
    if (!outcome) state.SkipWithError("the benchmark task did not finish");
}

void GrantAndReleaseUnmetered(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(GrantAndReleaseUnmetered);

void GrantAndReleaseWithCredit(benchmark::State& state) {
    run(state, true);
}
BENCHMARK(GrantAndReleaseWithCredit);

}  // namespace
