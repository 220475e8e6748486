// Cost of the status hub's packet-path counters: `add_sent_traffic` from 1,
// 4 and 16 threads on one shared hub with an observer registered (so every
// call reads the clock for the throttle), beside its floor in the same run:
// two relaxed fetch_adds on two shared counters and one monotonic clock
// read. Reports heap allocations per call (the target is none) and the
// notifications the run made: the observer lock is taken only for those,
// at most one per 250 ms.
#include "counting_allocations.hpp"

#include "mesh_vpn/telemetry/status_hub.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace {

namespace telemetry = korvane::mesh_vpn::telemetry;

std::atomic<std::uint64_t> g_notifications{0};

telemetry::StatusHub& shared_hub() {
    static std::shared_ptr<telemetry::StatusHub> hub = [] {
        auto made = telemetry::new_status_hub();
        telemetry::set_status_observer(*made, [] { g_notifications.fetch_add(1, std::memory_order_relaxed); });
        return made;
    }();
    return *hub;
}

struct Floor {
    alignas(64) std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
};

Floor& shared_floor() {
    static Floor floor;
    return floor;
}

void report(benchmark::State& state, std::uint64_t allocations) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void AddSentTraffic(benchmark::State& state) {
    telemetry::StatusHub& hub = shared_hub();
    const std::uint64_t notified_before = g_notifications.load(std::memory_order_relaxed);
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state)
        telemetry::add_sent_traffic(hub, 1, 1400);
    report(state, g_allocations.load(std::memory_order_relaxed) - before);
    if (state.thread_index() == 0) {
        state.counters["notifications"] =
            static_cast<double>(g_notifications.load(std::memory_order_relaxed) - notified_before);
    }
}
BENCHMARK(AddSentTraffic)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void TwoFetchAddsAndAClockRead(benchmark::State& state) {
    Floor& floor = shared_floor();
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        floor.packets.fetch_add(1, std::memory_order_relaxed);
        floor.bytes.fetch_add(1400, std::memory_order_relaxed);
        benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    }
    report(state, g_allocations.load(std::memory_order_relaxed) - before);
}
BENCHMARK(TwoFetchAddsAndAClockRead)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
