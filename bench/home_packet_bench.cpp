// The Home packet check on the forwarding path: a 1,400-byte TCP packet from
// the client to a home address, against a lease with 64 admitted routes.
// Target: no allocation for a passing packet. The anchor is a plain copy of
// the same 1,400 bytes into a buffer that already exists; CheckVersusCopy
// alternates the two in one loop and reports the ratio of their times
// (`check_to_copy`), so that both see the same (shared) machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/home_service/packet_checks.hpp"

namespace {

using namespace korvane::mesh_vpn::home_service;
using korvane::platform::records::IpNetwork;

constexpr std::size_t kPacketBytes = 1400;

// 64 routes: 192.168.0.0/24 .. 192.168.63.0/24 apart from every other one
// (so none merge), then IPv6 prefixes fd00:N::/64, and the endpoints'
// host routes; the packet goes to the last IPv4 network.
HomePacketContext lease() {
    std::vector<IpNetwork> routes;
    for (unsigned i = 0; i < 31; ++i)
        routes.push_back({asio::ip::address_v4({192, 168, static_cast<unsigned char>(2 * i), 0}), 24});
    for (unsigned i = 0; i < 31; ++i) {
        asio::ip::address_v6::bytes_type bytes{0xfd, 0, 0, static_cast<unsigned char>(2 * i)};
        routes.push_back({asio::ip::address_v6(bytes), 64});
    }
    routes.push_back({asio::ip::address_v4({10, 77, 0, 1}), 32});
    asio::ip::address_v6::bytes_type dns6{0xfd, 0x77, 0xa4, 0xc1, 0x5e, 0x29};
    dns6[15] = 1;
    routes.push_back({asio::ip::address_v6(dns6), 128});
    asio::ip::address_v6::bytes_type own6 = dns6;
    own6[15] = 5;
    return HomePacketContext{
        .tunnel_ipv4 = asio::ip::address_v4({10, 77, 0, 5}),
        .tunnel_ipv6 = asio::ip::address_v6(own6),
        .virtual_endpoints = {asio::ip::address_v4({10, 77, 0, 1}), asio::ip::address_v6(dns6)},
        .admitted_routes = korvane::mesh_vpn::home_helper::protocol::range_set_from_prefixes(routes),
        .other_resolvers_permitted = false,
    };
}

// IPv4, 20-byte header, DF; TCP with data offset 5, ACK|PSH, port 443.
std::vector<std::uint8_t> tcp_packet() {
    std::vector<std::uint8_t> p(kPacketBytes, 0xab);
    const std::uint8_t header[] = {
        0x45, 0, kPacketBytes >> 8, kPacketBytes & 0xff, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 77, 0, 5, 192, 168, 60, 20};
    std::memcpy(p.data(), header, sizeof header);
    const std::uint8_t tcp[] = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0};
    std::memcpy(p.data() + 20, tcp, sizeof tcp);
    return p;
}

HomePacket packet_of(const std::vector<std::uint8_t>& bytes) {
    return HomePacket{asio::ip::address_v4({10, 77, 0, 5}), asio::ip::address_v4({192, 168, 60, 20}), bytes};
}

void ClassifyHomePacket(benchmark::State& state) {
    const auto context = lease();
    const auto bytes = tcp_packet();
    const auto packet = packet_of(bytes);
    if (!classify_home_packet(packet, context, HomePacketDirection::FromClient)) {
        state.SkipWithError("the packet does not pass");
        return;
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto result = classify_home_packet(packet, context, HomePacketDirection::FromClient);
        benchmark::DoNotOptimize(result);
    }
    state.counters["allocations_per_check"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(ClassifyHomePacket);

void CopyPacket(benchmark::State& state) {
    const auto bytes = tcp_packet();
    std::vector<std::uint8_t> out(kPacketBytes);
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), kPacketBytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPacketBytes));
}
BENCHMARK(CopyPacket);

void CheckVersusCopy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto context = lease();
    const auto bytes = tcp_packet();
    const auto packet = packet_of(bytes);
    std::vector<std::uint8_t> out(kPacketBytes);
    Clock::duration check_time{}, copy_time{};
    constexpr int kBurst = 64;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            auto result = classify_home_packet(packet, context, HomePacketDirection::FromClient);
            benchmark::DoNotOptimize(result);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < kBurst; ++i) {
            std::memcpy(out.data(), bytes.data(), kPacketBytes);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        check_time += t1 - t0;
        copy_time += t2 - t1;
    }
    state.counters["check_to_copy"] =
        std::chrono::duration<double>(check_time).count() / std::chrono::duration<double>(copy_time).count();
}
BENCHMARK(CheckVersusCopy);

}  // namespace
