// The tunnel packet checks on the ingress path, for one 1,400-byte TCP
// packet over IPv4 and over IPv6: parse against the MTU, the DNS mark and
// the flow key, per packet. Targets: no allocation, reported as
// allocations_per_packet; the cost beside a memcpy of the same 1,400 bytes
// into a buffer that exists, timed in the same loop (CheckVersusMemcpy,
// counter check_to_memcpy). The network membership test of the Home packet
// classification is measured on its cached list of 64 networks (no
// allocation) and on a list it has not cached (one build per call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/service/network_membership.hpp"
#include "mesh_vpn/service/packets/tunnel_packet.hpp"
#include "tcpip/ip_wire/checksum.hpp"

namespace {

using namespace korvane::mesh_vpn::service;
using namespace korvane::mesh_vpn::service::packets;

constexpr std::size_t kPacketBytes = 1400;
constexpr std::uint16_t kMtu = 1500;

void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A TCP segment (20-byte header, ACK) from port 40000 to 443.
void put_tcp(std::vector<std::uint8_t>& packet, std::size_t at) {
    put_u16(packet, at, 40000);
    put_u16(packet, at + 2, 443);
    packet[at + 12] = 0x50;
    packet[at + 13] = 0x10;
}

std::vector<std::uint8_t> tcp_packet_v4() {
    std::vector<std::uint8_t> packet(kPacketBytes, 0xa5);
    std::fill(packet.begin(), packet.begin() + 40, 0);
    packet[0] = 0x45;
    put_u16(packet, 2, kPacketBytes);
    packet[8] = 64;
    packet[9] = 6;
    const std::uint8_t source[] = {10, 77, 0, 2};
    const std::uint8_t destination[] = {192, 168, 1, 20};
    std::memcpy(packet.data() + 12, source, 4);
    std::memcpy(packet.data() + 16, destination, 4);
    const auto sum = korvane::tcpip::ip_wire::internet_checksum(std::span<const std::uint8_t>(packet).first(20));
    put_u16(packet, 10, static_cast<std::uint16_t>(~sum));
    put_tcp(packet, 20);
    return packet;
}

std::vector<std::uint8_t> tcp_packet_v6() {
    std::vector<std::uint8_t> packet(kPacketBytes, 0xa5);
    std::fill(packet.begin(), packet.begin() + 60, 0);
    packet[0] = 0x60;
    put_u16(packet, 4, kPacketBytes - 40);
    packet[6] = 6;
    packet[7] = 64;
    const std::uint8_t source[] = {0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const std::uint8_t destination[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
    std::memcpy(packet.data() + 8, source, 16);
    std::memcpy(packet.data() + 24, destination, 16);
    put_tcp(packet, 40);
    return packet;
}

std::vector<std::uint8_t> packet_of(const benchmark::State& state) {
    return state.range(0) == 4 ? tcp_packet_v4() : tcp_packet_v6();
}

// What the device ingress does with each packet it reads.
bool check_packet(std::span<const std::uint8_t> packet, FlowKey& key) {
    const auto parsed = parse_tunnel_packet(packet, kMtu, PacketOrigin::LocalDevice);
    if (!parsed) return false;
    const bool dns = is_dns_packet(*parsed);
    key = packet_flow_key(*parsed);
    return !dns;
}

void CheckTunnelPacket(benchmark::State& state) {
    const auto packet = packet_of(state);
    FlowKey key;
    if (!check_packet(packet, key) || !key.ports) state.SkipWithError("the packet does not pass");
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(packet.data());
        const bool passed = check_packet(packet, key);
        benchmark::DoNotOptimize(passed);
        benchmark::DoNotOptimize(key);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_packet"] = static_cast<double>(g_allocations.load() - before) / iterations;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckTunnelPacket)->Arg(4)->Arg(6);

// The anchor: one copy of the packet into a buffer that already exists.
void MemcpyPacket(benchmark::State& state) {
    const auto packet = packet_of(state);
    std::vector<std::uint8_t> out(kPacketBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), packet.data(), packet.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MemcpyPacket)->Arg(4)->Arg(6);

// Both in one loop, 64 packets at a time so the clock's own cost stays
// small, alternating so that they see the same machine; check_to_memcpy is
// the ratio of their total times.
void CheckVersusMemcpy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRound = 64;
    const auto packet = packet_of(state);
    std::vector<std::uint8_t> out(kPacketBytes);
    FlowKey key;
    Clock::duration check_time{}, copy_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            benchmark::DoNotOptimize(packet.data());
            const bool passed = check_packet(packet, key);
            benchmark::DoNotOptimize(passed);
            benchmark::DoNotOptimize(key);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kRound; ++i) {
            std::memcpy(out.data(), packet.data(), packet.size());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        check_time += t1 - t0;
        copy_time += t2 - t1;
    }
    const auto packets = static_cast<double>(state.iterations()) * kRound;
    state.counters["check_ns"] = std::chrono::duration<double, std::nano>(check_time).count() / packets;
    state.counters["memcpy_ns"] = std::chrono::duration<double, std::nano>(copy_time).count() / packets;
    state.counters["check_to_memcpy"] =
        std::chrono::duration<double>(check_time).count() / std::chrono::duration<double>(copy_time).count();
}
BENCHMARK(CheckVersusMemcpy)->Arg(4)->Arg(6);

// 64 disjoint /24 networks in 10.0.0.0/8, one IPv6 /64 each.
NetworkList home_networks() {
    std::vector<korvane::platform::records::IpNetwork> out;
    for (unsigned i = 0; i < 64; ++i) {
        out.push_back({asio::ip::make_address_v4(0x0a000000U | (i << 10)), 24});
        asio::ip::address_v6::bytes_type bytes{0xfd, 0x00, 0, static_cast<unsigned char>(i)};
        out.push_back({asio::ip::address_v6(bytes), 64});
    }
    return std::make_shared<const std::vector<korvane::platform::records::IpNetwork>>(std::move(out));
}

void NetworksContainAddress(benchmark::State& state) {
    const auto cached = home_networks();
    const auto other = home_networks();
    const NetworkList& asked = state.range(0) == 0 ? cached : other;
    NetworkListCache cache;
    networks_contain_address(cache, cached, IpAddress{});
    const korvane::tcpip::ip_wire::Ipv4Address inside(10, 0, 40 << 2, 7);
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const bool contained = networks_contain_address(cache, asked, inside);
        benchmark::DoNotOptimize(contained);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocations_per_lookup"] = static_cast<double>(g_allocations.load() - before) / iterations;
    state.SetLabel(state.range(0) == 0 ? "cached list" : "other list");
}
BENCHMARK(NetworksContainAddress)->Arg(0)->Arg(1);

}  // namespace
