// The user-space stack's packet formats: the Internet checksum over a
// full-size packet (1,500 bytes) and over 64 KiB, reported in bytes per
// second (target: 8 GB/s or more), and the parse of an IPv4 TCP segment
// with options (timestamps and SACK blocks) down to its representation,
// checksums verified, with heap allocations per parse (target: none).
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "tcpip/ip_wire/ip_repr.hpp"
#include "tcpip/ip_wire/tcp.hpp"

#include <vector>

namespace {

using namespace korvane::tcpip::ip_wire;

void BM_InternetChecksum(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        benchmark::DoNotOptimize(internet_checksum(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InternetChecksum)->Arg(1500)->Arg(64 * 1024);

// An ACK with timestamps, two SACK blocks and 1,400 bytes of data.
std::vector<std::uint8_t> segment_with_options() {
    static std::vector<std::uint8_t> payload(1400, 0x42);
    const Ipv4Address src(203, 0, 113, 10);
    const Ipv4Address dst(10, 77, 0, 1);
    TcpRepr tcp;
    tcp.src_port = 40000;
    tcp.dst_port = 443;
    tcp.control = SegmentControl::Psh;
    tcp.seq_number = SeqNumber::from_u32(123456789);
    tcp.ack_number = SeqNumber::from_u32(987654321);
    tcp.window_len = 502;
    tcp.sack_ranges = {TcpSackRange{987660000, 987670000}, TcpSackRange{987680000, 987690000}, std::nullopt};
    tcp.timestamp = TcpTimestamp{111, 222};
    tcp.payload = payload;
    const Ipv4Repr ip{src, dst, IpProtocol::Tcp, tcp.buffer_len(), 64};
    std::vector<std::uint8_t> packet(ip.header_len() + ip.payload_len);
    ip.emit(packet, ChecksumCaps{});
    tcp.emit(std::span<std::uint8_t>(packet).subspan(ip.header_len()), src, dst, ChecksumCaps{});
    return packet;
}

// The IPv4 header and the TCP segment with its options, as the interface
// parses a received packet; false when anything is refused.
bool parse_segment(std::span<const std::uint8_t> packet, const ChecksumCaps& caps) {
    const auto view = Ipv4Packet::new_checked(packet);
    if (!view) {
        return false;
    }
    const auto ip = Ipv4Repr::parse(*view, caps);
    if (!ip) {
        return false;
    }
    const auto segment = TcpPacket::new_checked(view->payload());
    if (!segment) {
        return false;
    }
    const auto tcp = TcpRepr::parse(*segment, ip->src_addr, ip->dst_addr, caps);
    benchmark::DoNotOptimize(tcp);
    return tcp.has_value();
}

void BM_ParseIpv4TcpSegmentWithOptions(benchmark::State& state) {
    const std::vector<std::uint8_t> packet = segment_with_options();
    const ChecksumCaps caps;
    std::uint64_t failures = 0;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        failures += parse_segment(packet, caps) ? 0 : 1;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_parse"] = static_cast<double>(g_allocations.load() - before) / iterations;
    state.counters["failed_parses"] = static_cast<double>(failures);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_ParseIpv4TcpSegmentWithOptions);

}  // namespace
