// The connection's send and acknowledgement paths: producing ten 1,452-byte
// 1-RTT datagrams per transmit call (bytes per second and heap allocations
// per call), and one ACK frame with 64 ranges over 10,000 packets in flight,
// whose cost must follow the packets it acknowledges, not the flight.
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "quic/connection/quic_connection.hpp"
#include "quic/frame/frame_decoder.hpp"
#include "quic/frame/frame_encoder.hpp"
#include "quic/protection/key_schedule.hpp"
#include "quic_bench_connection.hpp"

namespace {

using namespace korvane::quic;
using namespace korvane::quic::bench;

void BM_TransmitTenDatagrams(benchmark::State& state) {
    auto conn = established_connection();
    const auto stream = *conn->streams().open(Dir::Bi, true);
    const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    OutputBuffer buf;
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 0;
    std::uint64_t calls = 0;
    Instant now = kStart;
    for (auto _ : state) {
        state.PauseTiming();
        if (conn->streams().send_queue().size() == 0) {
            (void)conn->streams().write(stream, chunk, true);
        }
        // Keep the flight bounded: the peer acknowledged what was sent.
        for (const auto& [pn, record] : conn->space(PacketNumberSpace::Data).sent_packets) {
            record.stream_frames.for_each(
                [&](const streams::StreamFrameRecord& f) { conn->streams().on_stream_frame_acked(f); });
        }
        conn->space(PacketNumberSpace::Data).sent_packets.clear();
        conn->space(PacketNumberSpace::Data).ack_eliciting_in_flight = 0;
        conn->path().in_flight = InFlight{};
        buf = OutputBuffer{};
        now += Duration::from_micros(100);
        state.ResumeTiming();

        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        auto t = conn->poll_transmit_packets(now, 10, buf);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        ++calls;
        bytes += t ? t->size : 0;
        benchmark::DoNotOptimize(t);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["allocations_per_call"] = static_cast<double>(allocations) / static_cast<double>(calls);
}
BENCHMARK(BM_TransmitTenDatagrams);

// 64 ranges of `range(0)` packets each with gaps of 3, from the oldest
// packet up, over a flight of 10,000 packets: only the gaps below the
// largest acknowledged packet are declared lost, the rest stays in flight.
void BM_AckSixtyFourRanges(benchmark::State& state) {
    const std::uint64_t per_range = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t acked = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto conn = established_connection();
        auto& data = conn->space(PacketNumberSpace::Data);
        for (std::uint64_t pn = 0; pn < 10'000; ++pn) {
            SentPacketRecord r;
            r.time_sent = kStart;
            r.size = 1200;
            r.ack_eliciting = true;
            conn->record_sent_packet(pn, std::move(r), PacketNumberSpace::Data);
        }
        data.next_packet_number = 10'000;
        data.time_of_last_ack_eliciting = kStart;
        ArrayRangeSet ranges;
        for (std::uint64_t i = 0; i < 64; ++i) {
            const std::uint64_t low = i * (per_range + 3);
            ranges.insert_range(low, low + per_range);
        }
        OutputBuffer frame;
        encode_ack_frame(frame, ranges, 0, std::nullopt);
        FrameDecoder decoder(SharedBytes::from_vector(frame));
        const Ack ack = std::get<Ack>(**decoder.next());
        state.ResumeTiming();

        auto result = conn->process_ack_frame(kStart + Duration::from_millis(50), PacketNumberSpace::Data, ack);
        benchmark::DoNotOptimize(result);
        acked += 64 * per_range;

        state.PauseTiming();
        conn.reset();
        state.ResumeTiming();
    }
    state.counters["acked_packets"] = benchmark::Counter(static_cast<double>(acked), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AckSixtyFourRanges)->Arg(1)->Arg(16)->Arg(64);

}  // namespace
