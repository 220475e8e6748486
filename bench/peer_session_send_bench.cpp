// Paced session sends from A to B through the test relay on UDP loopback: two
// network managers, each connected by its relay pool, a circuit from A
// through the relay and the peer session set up once; each iteration sends 16
// payloads of 1,200 bytes or 64 KiB one after another from one task (each
// handed over with its shared owner, as the file transfer's session link
// hands its chunks; sealed, mined at the relay's one-bit price, paced by A's
// emission gate, written on a stream each) and waits until B's receive
// handler has them all. Beside it, in the same run, a plain QUIC stream per
// message carries the same number of bytes, in a signed envelope the relay
// forwards to B by target, sent from one task too and waited for until B has
// acknowledged all of the relay's stream for each. Both report packets and
// bytes per second (MiB/s), and the heap allocations per packet made while
// the iterations ran: everything in the process, so A's send, the relay's
// forwarding and B's receive together (`allocs_per_packet`), and of those the
// two managers' and the harness's alone, without the in-process test relay's
// thread (`clients_allocs_per_packet`); the plain stream's beside them for
// the same bytes.
#include "counting_allocations.hpp"

#include <benchmark/benchmark.h>

#include "rig_lifetime.hpp"
#include "session_relay_rig.hpp"

namespace {

using korvane::bench::Bytes;
using korvane::bench::Rig;

constexpr std::size_t kPacketsPerIteration = 16;

Rig& rig() {
    Rig& r = korvane::bench::program_rig<Rig>();
    // The relay's thread runs the waits' checks: its allocations from here on
    // are the test relay's, not the managers'.
    static const bool set_aside = r.ready && r.relay_node->transport().wait_until(
                                                 [](const auto&) {
                                                     set_aside_this_thread();
                                                     return true;
                                                 },
                                                 std::chrono::seconds(5));
    if (r.ready && !set_aside) {
        r.ready = false;
        r.failure = "the relay's thread did not answer";
    }
    return r;
}

// The process's allocations and the set-aside relay thread's, at one moment.
struct Allocations {
    std::uint64_t all = g_allocations.load(std::memory_order_relaxed);
    std::uint64_t relay = g_set_aside_allocations.load(std::memory_order_relaxed);
};

void report(benchmark::State& state, std::size_t bytes, const Allocations& before) {
    const Allocations after;
    const auto packets = static_cast<std::int64_t>(state.iterations() * kPacketsPerIteration);
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * static_cast<std::int64_t>(bytes));
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    if (packets > 0) {
        const auto per_packet = [&](std::uint64_t n) { return static_cast<double>(n) / static_cast<double>(packets); };
        state.counters["allocs_per_packet"] = per_packet(after.all - before.all);
        state.counters["clients_allocs_per_packet"] =
            per_packet((after.all - after.relay) - (before.all - before.relay));
    }
}

void BM_PacedSessionSend(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto payload = std::make_shared<const Bytes>(size, 0x5a);
    const korvane::bench::SendPhaseBreakdown phases;
    const Allocations allocated_before;
    for (auto _ : state) {
        const std::size_t before = r.b.inbox->received.load();
        if (!r.session_send(payload, kPacketsPerIteration)) {
            state.SkipWithError("a paced send failed");
            return;
        }
        if (!r.b.inbox->received.wait_at_least(before + kPacketsPerIteration)) {
            state.SkipWithError("B did not receive every packet");
            return;
        }
    }
    report(state, size, allocated_before);
    phases.report(state);
}

void BM_PlainQuicStream(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto envelope = r.envelope_to_b(Bytes(size, 0x5a));
    if (!envelope) {
        state.SkipWithError("no envelope");
        return;
    }
    const std::vector<Bytes> envelopes(kPacketsPerIteration, *envelope);
    const korvane::bench::SendPhaseBreakdown phases;
    const Allocations allocated_before;
    for (auto _ : state) {
        if (const auto failed = r.plain_streams(envelopes)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    report(state, size, allocated_before);
    phases.report(state);
}

BENCHMARK(BM_PacedSessionSend)->Arg(1'200)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainQuicStream)->Arg(1'200)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

KORVANE_BENCHMARK_MAIN_ENDING_RIGS()
