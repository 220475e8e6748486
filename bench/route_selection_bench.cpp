// Cost of route selection over pools of 10 and 64 usable circuits to one
// target (attached to four relays, so only the pool grows). The fast path
// (a valid lease, unchanged generations) must make no allocation and cost
// the same at both pool sizes; the slow path (a generation moved, so every
// circuit is scored and the lease re-evaluated) grows with the pool. The
// targets: no allocation on the fast path, and a fast path at least 10
// times cheaper than a slow path over the same pool, measured side by side
// in one run (`FastAgainstSlow`, which fails when either is missed).
#include "counting_allocations.hpp"

#include "platform/runtime/runtime.hpp"
#include "relay/circuit/circuit_registration.hpp"
#include "relay/circuit/route_selection.hpp"
#include "relay/dht/node_record.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace circuit = korvane::relay::circuit;
namespace rt = korvane::platform::runtime;
namespace relay = korvane::relay;

constexpr std::size_t kTargetRelays = 4;

relay::dht::NodeRecord node(const std::string& identity, std::uint8_t type) {
    return relay::dht::new_node_record(identity, "192.0.2.2", 443, type, 1'700'000'000);
}

// `circuits` usable circuits owner -> first relay i -> terminal (i mod 4),
// each first relay with its own difficulty policy, latencies 20 to 83 ms.
struct Pool {
    explicit Pool(std::size_t circuits) {
        auto config = std::make_shared<relay::config::NetworkConfig>();
        config->routing.max_circuits = circuits;
        manager = circuit::new_circuit_manager(std::move(config), clock, runtime.handle());
        {
            std::unique_lock write(manager->route_graph_lock);
            relay::routing::route_graph_add_node(manager->route_graph, node("peer", 0));
            for (std::size_t t = 0; t < kTargetRelays; ++t) {
                const std::string terminal = "terminal-" + std::to_string(t);
                relay::routing::route_graph_add_node(manager->route_graph, node(terminal, relay::dht::relay_node_type));
                relay::routing::route_graph_add_edge(manager->route_graph, "peer", terminal, 1, 1);
                request.target_relays.push_back(terminal);
            }
        }
        for (std::size_t i = 0; i < circuits; ++i) {
            const std::string first = "first-" + std::to_string(i);
            const auto id = circuit::register_circuit(
                *manager,
                {node("owner", 0), node(first, relay::dht::relay_node_type),
                 node("terminal-" + std::to_string(i % kTargetRelays), relay::dht::relay_node_type)},
                circuit::RegistrationMode::planned);
            if (!id || !circuit::build_identity_difficulty_policy(
                           *manager, first, relay::pow::Difficulty{.express = true, .n_bits = 8}, 1024)) {
                ok = false;
                continue;
            }
            manager->circuits.modify(*id, [&](circuit::CircuitRecord& record) {
                record.verified_targets->insert("owner");
                record.latency_us = 20'000 + 1'000 * i;
            });
        }
        auto first = circuit::select_route_lease(*manager, request, std::nullopt);
        ok = ok && first.has_value();
        if (first) lease = std::move(*first);
    }

    // One selection with the lease held; false when it failed.
    bool fast() {
        auto selected = circuit::select_route_lease(*manager, request, std::move(lease));
        if (!selected) return false;
        lease = std::move(*selected);
        return true;
    }

    // One selection after a quality change: every circuit is scored again.
    bool slow() {
        manager->quality_generation.fetch_add(1, std::memory_order_acq_rel);
        return fast();
    }

    rt::Runtime runtime{rt::Runtime::current_thread()};
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<circuit::CircuitManager> manager;
    circuit::RouteRequest request{.owner = "owner",
                                  .target = "peer",
                                  .target_relays = {},
                                  .payload_bytes = 1200,
                                  .base_difficulty = relay::pow::smallest_difficulty(false)};
    circuit::RouteLease lease;
    bool ok = true;
};

template <bool (Pool::*Select)()>
void run(benchmark::State& state) {
    Pool pool(static_cast<std::size_t>(state.range(0)));
    if (!pool.ok) {
        state.SkipWithError("the pool could not be built");
        return;
    }
    std::uint64_t allocations = 0;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        if (!(pool.*Select)()) ++failures;
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    if (failures != 0) state.SkipWithError("a selection failed");
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void FastPath(benchmark::State& state) {
    run<&Pool::fast>(state);
}
BENCHMARK(FastPath)->Arg(10)->Arg(64);

void SlowPath(benchmark::State& state) {
    run<&Pool::slow>(state);
}
BENCHMARK(SlowPath)->Arg(10)->Arg(64);

// Nanoseconds per call of `select`, over `calls` calls.
template <class F>
double time_per_call(F&& select, int calls, std::uint64_t& failures) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        if (!select()) ++failures;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

// Both pools, both paths, interleaved in every iteration so that the
// machine's noise hits all four alike; the fast paths are timed in batches
// of 256 calls to stay well above the clock's resolution.
void FastAgainstSlow(benchmark::State& state) {
    Pool small(10);
    Pool large(64);
    if (!small.ok || !large.ok) {
        state.SkipWithError("the pools could not be built");
        return;
    }
    constexpr int kFastBatch = 256;
    double fast_small = 0, fast_large = 0, slow_small = 0, slow_large = 0;
    std::uint64_t fast_allocations = 0;
    std::uint64_t failures = 0;
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        fast_small += time_per_call([&] { return small.fast(); }, kFastBatch, failures);
        fast_large += time_per_call([&] { return large.fast(); }, kFastBatch, failures);
        fast_allocations += g_allocations.load(std::memory_order_relaxed) - before;
        slow_small += time_per_call([&] { return small.slow(); }, 1, failures);
        slow_large += time_per_call([&] { return large.slow(); }, 1, failures);
        ++rounds;
    }
    const auto mean = [&](double total) { return total / static_cast<double>(rounds); };
    state.counters["fast_10_ns"] = mean(fast_small);
    state.counters["fast_64_ns"] = mean(fast_large);
    state.counters["slow_10_ns"] = mean(slow_small);
    state.counters["slow_64_ns"] = mean(slow_large);
    state.counters["fast_64_over_10"] = fast_large / fast_small;
    state.counters["slow_over_fast_10"] = slow_small / fast_small;
    state.counters["slow_over_fast_64"] = slow_large / fast_large;
    state.counters["fast_allocs"] = static_cast<double>(fast_allocations);
    if (failures != 0) {
        state.SkipWithError("a selection failed");
    } else if (fast_allocations != 0) {
        state.SkipWithError("the fast path allocated");
    } else if (slow_small < 10 * fast_small || slow_large < 10 * fast_large) {
        state.SkipWithError("the fast path is not 10 times cheaper than the slow path");
    }
}
BENCHMARK(FastAgainstSlow)->MinTime(1.0);

}  // namespace
