// The connection's receive path: 1-RTT datagrams per second through header
// protection removal, decryption, duplicate detection and acknowledgement
// bookkeeping (a PING in each packet keeps every one ack-eliciting).
#include <benchmark/benchmark.h>

#include "quic/connection/quic_connection.hpp"
#include "quic/packet/packet_header.hpp"
#include "quic_bench_connection.hpp"

namespace {

using namespace korvane::quic;
using namespace korvane::quic::bench;

constexpr std::size_t kDatagrams = 1 << 15;

std::vector<std::vector<std::uint8_t>> sent_datagrams() {
    auto sender = established_connection(false);
    std::vector<std::vector<std::uint8_t>> out;
    Instant now = kStart;
    while (out.size() < kDatagrams) {
        sender->request_ping();
        OutputBuffer buf;
        now += Duration::from_micros(10);
        auto t = sender->poll_transmit_packets(now, 1, buf);
        if (!t) {
            continue;
        }
        out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(t->size));
        // Forget the flight so that the sender never stops for loss recovery.
        sender->space(PacketNumberSpace::Data).sent_packets.clear();
        sender->space(PacketNumberSpace::Data).ack_eliciting_in_flight = 0;
        sender->path().in_flight = InFlight{};
    }
    return out;
}

void BM_ReceiveDatagrams(benchmark::State& state) {
    const auto datagrams = sent_datagrams();
    auto receiver = established_connection(true);
    const auto remote = receiver->path().remote;
    std::size_t next = 0;
    Instant now = kStart;
    for (auto _ : state) {
        if (next == datagrams.size()) {
            state.PauseTiming();
            receiver = established_connection(true);
            next = 0;
            state.ResumeTiming();
        }
        now += Duration::from_micros(10);
        auto decoded = decode_packet_header(PacketBytes(datagrams[next++]), 8, kSupportedVersions, true);
        receiver->handle_connection_event(
            IncomingDatagram{now, remote, std::nullopt, std::move(decoded->first), std::move(decoded->second)});
    }
    state.SetItemsProcessed(state.iterations());
    const auto received = receiver->connection_stats_snapshot().frame_rx.ping;
    if (received == 0) {
        state.SkipWithError("no packet was accepted");
    }
}
BENCHMARK(BM_ReceiveDatagrams);

}  // namespace

BENCHMARK_MAIN();
