// Per-acknowledgement cost of the BBRv3 controller and per-datagram cost of
// the pacer's decision, both on their steady-state paths. A counting
// allocator checks that neither allocates: a run that does is reported as
// an error.
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "quic/congestion/bbr3.hpp"
#include "quic/congestion/pacer.hpp"

namespace {

using namespace korvane::quic::congestion;
using korvane::quic::Duration;
using korvane::quic::Instant;

// A packet per ACK frame at 10 MB/s over a 20 ms path, one packet always
// outstanding per round trip's worth of flight.
void BM_Bbr3PerAck(benchmark::State& state) {
    auto config = std::make_shared<Bbr3Config>();
    config->seed = std::array<std::uint8_t, 16>{7};
    Bbr3 bbr(config, 1200);
    const Duration rtt = Duration::from_millis(20);
    const Duration spacing = Duration::from_micros(120);  // 1200 B at 10 MB/s
    Instant now = Instant::from_origin(Duration::from_secs(10));
    std::uint64_t pn = 0;
    // A ring of outstanding packets: each send is acknowledged one RTT later.
    constexpr std::size_t kRing = 256;
    struct Sent {
        Instant at;
        SendRecord record;
        std::uint64_t pn;
    };
    std::array<Sent, kRing> ring{};
    const std::size_t flight = rtt.as_nanos_saturating() / spacing.as_nanos_saturating();
    for (std::size_t i = 0; i < flight; ++i) {
        ring[i % kRing] = Sent{now, bbr.record_packet_sent(now, 1200), pn++};
        now += spacing;
    }
    std::size_t head = 0;
    auto step = [&] {
        Sent& s = ring[head % kRing];
        bbr.on_packet_acked(now, s.at, s.pn, 1200, PacketSpace::Data, s.record);
        bbr.on_end_acks(now, flight * 1200, false, s.pn);
        ring[(head + flight) % kRing] = Sent{now, bbr.record_packet_sent(now, 1200), pn++};
        ++head;
        now += spacing;
    };
    for (int i = 0; i < 200000; ++i)
        step();  // reach the steady probing cycle
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        step();
        benchmark::DoNotOptimize(bbr.window());
    }
    const std::uint64_t allocations = g_allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("the per-acknowledgement path allocated");
}
BENCHMARK(BM_Bbr3PerAck);

void BM_PacerDelay(benchmark::State& state) {
    Instant now = Instant::from_origin(Duration::from_secs(10));
    Pacer pacer(now, Duration::from_millis(100), 12000, 1200, std::nullopt);
    pacer.pacing_rate_update(now, 1'000'000, 1200, FixedRate{10'000'000});
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const std::optional<Instant> wait =
            pacer.pacing_delay(Duration::from_millis(20), 1200, 1200, 1'000'000, 500'000, now);
        if (wait) {
            now = *wait;
        } else {
            pacer.charge_sent_packet(1200);
            now += Duration::from_micros(50);
        }
        benchmark::DoNotOptimize(wait);
    }
    const std::uint64_t allocations = g_allocations.load() - before;
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("the pacing decision allocated");
}
BENCHMARK(BM_PacerDelay);

}  // namespace
