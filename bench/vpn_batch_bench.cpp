// VPN batch costs on the packet path, for 32 packets of 1,500 bytes
// (48,000 bytes). Targets: decoding allocates nothing (the packets are views
// into the received payload); encoding takes at most two allocations (the
// builder and the result) and at most three times a memcpy of the same
// 48,000 bytes. EncodeVersusMemcpy times both in the same run and reports
// their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;

constexpr std::size_t kPackets = 32;
constexpr std::size_t kPacketBytes = 1500;

std::vector<Bytes> full_batch() {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < kPackets; ++i)
        out.emplace_back(kPacketBytes, static_cast<std::uint8_t>(i));
    return out;
}

void copy_packets(const std::vector<Bytes>& packets, std::uint8_t* out) {
    std::size_t at = 0;
    for (const auto& p : packets) {
        std::memcpy(out + at, p.data(), p.size());
        at += p.size();
    }
}

void EncodeVpnBatch(benchmark::State& state) {
    const auto packets = full_batch();
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto encoded = encode_vpn_batch(packets);
        benchmark::DoNotOptimize(encoded);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_encode"] = static_cast<double>(g_allocations.load() - before) / iterations;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackets * kPacketBytes));
}
BENCHMARK(EncodeVpnBatch);

// The floor: one memcpy of every packet into a buffer that already exists.
void MemcpyPackets(benchmark::State& state) {
    const auto packets = full_batch();
    std::vector<std::uint8_t> out(kPackets * kPacketBytes);
    for (auto _ : state) {
        copy_packets(packets, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPackets * kPacketBytes));
}
BENCHMARK(MemcpyPackets);

// Both in one loop, alternating, so that they see the same machine; the
// counter encode_to_memcpy is the ratio of their total times (target: <= 3).
void EncodeVersusMemcpy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto packets = full_batch();
    std::vector<std::uint8_t> out(kPackets * kPacketBytes);
    Clock::duration encode_time{}, copy_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto encoded = encode_vpn_batch(packets);
        benchmark::DoNotOptimize(encoded);
        const auto t1 = Clock::now();
        copy_packets(packets, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        encode_time += t1 - t0;
        copy_time += t2 - t1;
    }
    state.counters["encode_to_memcpy"] =
        static_cast<double>(encode_time.count()) / static_cast<double>(std::max<Clock::rep>(copy_time.count(), 1));
}
BENCHMARK(EncodeVersusMemcpy);

void DecodeVpnBatch(benchmark::State& state) {
    const auto encoded = encode_vpn_batch(full_batch()).value();
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto decoded = decode_vpn_envelope(encoded);
        std::size_t total = 0;
        for (const auto& packet : decoded->packets())
            total += packet.size();
        benchmark::DoNotOptimize(total);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_decode"] = static_cast<double>(g_allocations.load() - before) / iterations;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(DecodeVpnBatch);

}  // namespace
