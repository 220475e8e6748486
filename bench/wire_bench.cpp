// Stream batch encode and read costs. Encoding should cost about one copy of
// the payloads (compare with CopyPayloadsOnce); reading should not depend on
// the payload size at all, since messages are read in place.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "relay/wire/stream_batch.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace {

using namespace korvane::relay::wire;

// Payload i is filled with the byte i, so the payloads of one batch differ in content but share a
// size.
std::vector<BatchPayloadBuffer> members(std::size_t count, std::size_t size) {
    std::vector<BatchPayloadBuffer> out;
    for (std::size_t i = 0; i < count; ++i)
        out.emplace_back(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i)));
    return out;
}

void EncodeStreamBatch(benchmark::State& state) {
    const auto batch = members(32, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto encoded = encode_stream_batch(batch);
        benchmark::DoNotOptimize(encoded);
    }
    // Counts payload bytes only, 32 * 1,200 = 38,400 per iteration for the smaller argument.
    // CopyPayloadsOnce counts the same way, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * 32 * state.range(0));
}
BENCHMARK(EncodeStreamBatch)->Arg(1200)->Arg(32 * 1024 - 64);

// The floor: one memcpy of every payload into one allocation.
void CopyPayloadsOnce(benchmark::State& state) {
    const auto batch = members(32, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Allocated inside the loop so that each iteration pays for the allocation, and for the
        // zero fill this constructor does, as well as the copy. With 1,200-byte payloads that is
        // 38,400 + 2,048 + 128 = 40,576 bytes.
        std::vector<std::uint8_t> out(32 * static_cast<std::size_t>(state.range(0)) + 32 * 64 + 128);
        std::size_t at = 0;
        for (const auto& m : batch) {
            std::memcpy(out.data() + at, m.unread().data(), m.unread().size());
            at += m.unread().size();
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * 32 * state.range(0));
}
BENCHMARK(CopyPayloadsOnce)->Arg(1200)->Arg(32 * 1024 - 64);

void ReadStreamBatch(benchmark::State& state) {
    const auto encoded = encode_stream_batch(members(32, static_cast<std::size_t>(state.range(0))));
    // Encoded once, outside the timed loop. The views read from this buffer, so it has to outlive
    // them.
    const std::vector<std::uint8_t> bytes(encoded->bytes().begin(), encoded->bytes().end());
    for (auto _ : state) {
        auto view = read_stream_batch(bytes);
        // Adds up message sizes without touching payload bytes; handing the sum to DoNotOptimize
        // keeps the walk from being optimized away.
        std::size_t total = 0;
        for (std::size_t i = 0; i < (*view)->size(); ++i)
            total += (*view)->message(i).size();
        benchmark::DoNotOptimize(total);
    }
    // Counts the whole encoded batch, not the payloads alone as the two benchmarks above do.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(ReadStreamBatch)->Arg(1200)->Arg(32 * 1024 - 64);

// Sets no byte count, so the figure to read is the time per decode of one envelope with 1,048,576
// data bytes.
void DecodeEnvelope1MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> data(1 << 20, 7), sig(64, 1);
    const auto built = build_wire_envelope({.pub_key = "signer", .sig = sig, .data = data});
    const std::vector<std::uint8_t> bytes(built.bytes().begin(), built.bytes().end());
    for (auto _ : state) {
        auto view = decode_envelope_checked(bytes);
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(DecodeEnvelope1MiB);

}  // namespace
