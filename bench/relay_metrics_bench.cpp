// Cost of the relay metrics on the packet path: recording one send-phase
// timer and counting a packet's bytes (from 1 to 8 threads: the per-record
// cost should stay about the same), a receive-phase timer, and a
// packet-path trace point while tracing is off.
#include "platform/logging/logger.hpp"
#include "relay/metrics/packet_path.hpp"
#include "relay/metrics/relay_metrics.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace korvane::relay::metrics;
namespace logging = korvane::platform::logging;

void RecordOneTimer(benchmark::State& state) {
    RelayMetrics& metrics = relay_metrics();
    for (auto _ : state) {
        PhaseTimer timer = metrics.start_phase_timer(SendPathKind::ReservedLiveSession, SendPhase::QuicWrite);
        benchmark::DoNotOptimize(timer.finish(PhaseOutcome::succeeded));
    }
}
BENCHMARK(RecordOneTimer)->ThreadRange(1, 8);

void CountSentBytes(benchmark::State& state) {
    RelayMetrics& metrics = relay_metrics();
    for (auto _ : state) {
        benchmark::DoNotOptimize(metrics.add_sent_bytes(1200));
    }
}
BENCHMARK(CountSentBytes)->ThreadRange(1, 8);

void RecordOneReceiveTimer(benchmark::State& state) {
    RelayMetrics& metrics = relay_metrics();
    for (auto _ : state) {
        auto timer = metrics.begin_receive_phase(0);
        timer->add(0, 1);
        timer->add(1, 1200);
        benchmark::DoNotOptimize(timer->finish(PhaseOutcome::succeeded));
    }
}
BENCHMARK(RecordOneReceiveTimer);

void TracePointWithTracingOff(benchmark::State& state) {
    logging::set_filter(*logging::Filter::parse("mesh_vpn=info,warn"));
    std::vector<std::uint8_t> packet(1400, 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sample_packet_trace_bytes(packet));
        benchmark::DoNotOptimize(begin_packet_trace_record());
    }
}
BENCHMARK(TracePointWithTracingOff);

// For comparison: the same trace point with tracing on (hashing included).
void TracePointWithTracingOn(benchmark::State& state) {
    logging::set_filter(*logging::Filter::parse("pirvola::packet_path=trace"));
    std::vector<std::uint8_t> packet(1400, 0x5a);
    for (auto _ : state)
        benchmark::DoNotOptimize(sample_packet_trace_bytes(packet));
}
BENCHMARK(TracePointWithTracingOn);

}  // namespace
