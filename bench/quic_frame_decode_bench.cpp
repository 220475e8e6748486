// Decoding one full 1,452-byte QUIC payload: an ACK with 64 ranges followed
// by STREAM frames. Reports frames per payload and heap allocations per
// payload, which must stay at zero: decoded frames are views of the packet.
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "quic/frame/frame_decoder.hpp"
#include "quic/frame/frame_encoder.hpp"

namespace {

using namespace korvane::quic;

SharedBytes full_payload() {
    constexpr std::size_t kPayload = 1452;
    OutputBuffer out;
    ArrayRangeSet acked;
    for (std::uint64_t i = 0; i < 64; ++i) {
        // The starts are 7 apart and each range spans 4, so neighbours (10,000 to 10,004, then
        // 10,007 to 10,011) never touch and cannot merge into fewer than 64.
        acked.insert_range(10'000 + i * 7, 10'000 + i * 7 + 4);
    }
    encode_ack_frame(out, acked, 125, std::nullopt);
    // From 1,048,576 on, an offset takes a four-byte varint. With one byte each for type and
    // stream id and two for a length of 64 or more, the header comes to the 8 bytes reserved
    // below.
    std::uint64_t offset = 1 << 20;
    // Entered only with more than 8 bytes of room, so each frame carries at least one byte of
    // data.
    while (out.size() + 8 < kPayload) {
        const std::size_t room = kPayload - out.size();
        const std::size_t len = std::min<std::size_t>(200, room - 8);
        encode_stream_frame_header(out, StreamId(4), offset, offset + len, false, true);
        out.resize(out.size() + len, 0x5a);
        offset += len;
    }
    out.resize(kPayload, 0);  // padding
    return SharedBytes::from_vector(std::move(out));
}

void BM_DecodeFullPayload(benchmark::State& state) {
    // Built once, before the allocation counter is read, so only decoding is counted.
    const SharedBytes payload = full_payload();
    std::uint64_t frames = 0;
    std::uint64_t ack_ranges = 0;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        FrameDecoder decoder(payload);
        while (auto frame = decoder.next()) {
            ++frames;
            if (const auto* ack = std::get_if<Ack>(&**frame)) {
                // An ACK counts as one frame however many ranges it holds, so the ranges are
                // walked and counted separately to include the cost of reading them.
                auto it = ack->iter();
                while (auto r = it.next()) {
                    benchmark::DoNotOptimize(r->low);
                    ++ack_ranges;
                }
            }
            benchmark::DoNotOptimize(*frame);
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["frames_per_payload"] = static_cast<double>(frames) / iterations;
    state.counters["ack_ranges_per_payload"] = static_cast<double>(ack_ranges) / iterations;
    state.counters["allocations_per_payload"] = static_cast<double>(g_allocations.load() - before) / iterations;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeFullPayload);

}  // namespace
