// The Home authorization on the paths every Home flow step takes.
//
// Check: `check_home_authorization_current` on a current handle without an
// endpoint. Target: no allocation, at most 3x an uncontended mutex
// lock/unlock. CheckVersusMutex alternates the two in one loop and reports
// `check_to_mutex`, so both see the same (shared) machine.
//
// Runner: a flow that only yields, awaited bare and under
// `run_home_flow_authorized`, on a current-thread runtime. Target: at most
// 2x the bare flow per resumption and no allocation per resumption. The
// run's own set-up is counted once per run of 4,096 resumptions and
// reported as `allocations_per_run`; `allocations_per_resumption` is what
// a run four times as long allocates beyond it, per extra resumption, so
// set-up does not show there.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "counting_allocations.hpp"
#include "mesh_vpn/admission/home_authorization/authorized_flow.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace authz = korvane::mesh_vpn::admission::home_authorization;
namespace rt = korvane::platform::runtime;
using korvane::mesh_vpn::errors::ServiceError;

constexpr int kResumptions = 4096;

authz::HomeAuthorization current_authorization() {
    authz::PeerSessionBinding binding;
    binding.session_expiry = rt::system_clock()->now() + std::chrono::hours(1);
    binding.session_key.fill(7);
    return authz::create_active_home_authorization(rt::system_clock(), authz::HomeLeaseRecord{}, binding);
}

void CheckVersusMutex(benchmark::State& state) {
    const authz::HomeAuthorization authorization = current_authorization();
    std::mutex mutex;
    using Clock = std::chrono::steady_clock;
    Clock::duration check_time{}, mutex_time{};
    std::uint64_t allocations = 0, rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < 256; ++i) {
            mutex.lock();
            benchmark::ClobberMemory();
            mutex.unlock();
        }
        const auto t1 = Clock::now();
        const std::uint64_t before = g_allocations.load();
        for (int i = 0; i < 256; ++i)
            benchmark::DoNotOptimize(authz::check_home_authorization_current(authorization));
        allocations += g_allocations.load() - before;
        const auto t2 = Clock::now();
        mutex_time += t1 - t0;
        check_time += t2 - t1;
        rounds += 256;
    }
    state.counters["check_to_mutex"] =
        static_cast<double>(check_time.count()) / static_cast<double>(std::max<Clock::rep>(mutex_time.count(), 1));
    state.counters["allocations_per_check"] = static_cast<double>(allocations) / static_cast<double>(rounds);
}
BENCHMARK(CheckVersusMutex);

rt::Task<std::expected<int, ServiceError>> yielding(int resumptions) {
    for (int i = 0; i < resumptions; ++i)
        co_await rt::yield_now();
    co_return resumptions;
}

rt::Task<std::expected<int, ServiceError>> authorized(authz::HomeAuthorization authorization, int resumptions) {
    rt::Task<std::expected<int, ServiceError>> flow = yielding(resumptions);
    co_return co_await authz::run_home_flow_authorized(authorization, std::move(flow));
}

void RunnerVersusBare(benchmark::State& state) {
    const authz::HomeAuthorization authorization = current_authorization();
    rt::Runtime runtime(rt::Runtime::current_thread("authz-bench"));
    using Clock = std::chrono::steady_clock;
    Clock::duration bare_time{}, runner_time{};
    std::uint64_t bare_allocations = 0, runner_allocations = 0, runs = 0;
    for (auto _ : state) {
        std::uint64_t before = g_allocations.load();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(runtime.block_on(yielding(kResumptions)));
        const auto t1 = Clock::now();
        bare_allocations += g_allocations.load() - before;
        before = g_allocations.load();
        benchmark::DoNotOptimize(runtime.block_on(authorized(authorization, kResumptions)));
        const auto t2 = Clock::now();
        runner_allocations += g_allocations.load() - before;
        bare_time += t1 - t0;
        runner_time += t2 - t1;
        ++runs;
    }
    // Long runs, outside the timed loop: the same set-up, four times the
    // resumptions.
    std::uint64_t long_allocations = 0;
    for (std::uint64_t i = 0; i < runs; ++i) {
        const std::uint64_t before = g_allocations.load();
        benchmark::DoNotOptimize(runtime.block_on(authorized(authorization, 4 * kResumptions)));
        long_allocations += g_allocations.load() - before;
    }
    const double extra_resumptions = static_cast<double>(runs) * 3 * kResumptions;
    state.counters["runner_to_bare"] =
        static_cast<double>(runner_time.count()) / static_cast<double>(std::max<Clock::rep>(bare_time.count(), 1));
    state.counters["allocations_per_resumption"] =
        (static_cast<double>(long_allocations) - static_cast<double>(runner_allocations)) / extra_resumptions;
    state.counters["allocations_per_run"] =
        static_cast<double>(runner_allocations - bare_allocations) / static_cast<double>(runs);
}
BENCHMARK(RunnerVersusBare);

}  // namespace
