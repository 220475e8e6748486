// Cost of a Home budget reservation on the path of every new UDP flow:
// reserve and drop one UDP flow from 1 and 8 threads on one shared budget
// (eight devices, one per thread), beside its floor in the same run: two
// lock-and-unlock pairs of one shared plain mutex. Reports heap
// allocations per reservation (the target is none: only reference counts
// change on success).
#include "counting_allocations.hpp"

#include "mesh_vpn/home_budget/home_budget.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace {

namespace home_budget = korvane::mesh_vpn::home_budget;

struct Shared {
    std::shared_ptr<home_budget::HomeBudget> budget =
        home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes, 16ull << 30)
            .value();
    std::array<std::shared_ptr<home_budget::HomeDeviceShare>, 8> devices;
    std::mutex floor;

    Shared() {
        for (auto& device : devices)
            device = home_budget::new_home_device_share();
    }
};

Shared& shared() {
    static Shared made;
    return made;
}

void report(benchmark::State& state, std::uint64_t allocations, std::uint64_t refused = 0) {
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["refused"] = static_cast<double>(refused);
}

void ReserveAndDropUdpFlow(benchmark::State& state) {
    Shared& s = shared();
    const auto& device = s.devices[static_cast<std::size_t>(state.thread_index()) % s.devices.size()];
    std::uint64_t refused = 0;
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        auto reservation = home_budget::reserve_home_udp_flow(s.budget, device);
        if (!reservation) ++refused;
        benchmark::DoNotOptimize(reservation);
    }
    report(state, g_allocations.load(std::memory_order_relaxed) - before, refused);
}
BENCHMARK(ReserveAndDropUdpFlow)->Threads(1)->Threads(8)->UseRealTime();

void LockAndUnlockAMutex(benchmark::State& state) {
    Shared& s = shared();
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        // A reservation and its refund each take the budget's lock once.
        for (int i = 0; i < 2; ++i) {
            std::lock_guard lock(s.floor);
            benchmark::ClobberMemory();
        }
    }
    report(state, g_allocations.load(std::memory_order_relaxed) - before);
}
BENCHMARK(LockAndUnlockAMutex)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
