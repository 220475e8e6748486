// The user-space gateway's TCP forwarding end to end, in namespaces of its
// own: a client namespace whose default route leads into a TUN device, the
// gateway namespace that reads the TUN with a gateway stack and runs the
// capacity task and its egress flows, and a home network namespace joined
// to the gateway's by a veth pair (MTU 1,500).
//
// Bulk: one TCP connection moves data for a few seconds, home network to
// client (download) and client to home network (upload), kernel → veth →
// flow → stack → TUN → kernel; in the same run kernel TCP over the same
// veth is the anchor. Reported in Gbit/s, as a fraction of the anchor
// (`of_veth`) and in CPU seconds of this process per GB (the kernels' work
// for the sockets of both ends is counted too, as both run here). The
// machine is shared with other builds: wall-time figures wobble.
//
// Memory: 64 idle flows, each having moved one byte each way, and the heap
// bytes in use per flow (mallinfo2) beside the 1,411,160 bytes the gateway
// reserves for one connection. Needs root; makes and removes its namespaces.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "gateway_network.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace runtime = korvane::platform::runtime;
namespace net = korvane::testbed::net;
namespace gateway = korvane::mesh_vpn::gateway;
using namespace std::chrono_literals;

constexpr std::uint64_t kCeiling = 1024;
constexpr double kReservationBytes = 1'411'160;
constexpr int kIdleFlows = 64;

using korvane::bench::address_of;
using korvane::bench::bulk;
using korvane::bench::process_cpu_seconds;
using korvane::bench::report;
using korvane::bench::Transfer;

int socket_in(const net::NetworkNamespace& ns) {
    return korvane::bench::socket_in(ns);
}

std::optional<Transfer>& anchor_figure() {
    static std::optional<Transfer> figure;
    return figure;
}

using Network = korvane::bench::GatewayNetwork;
using Gateway = korvane::bench::GatewayTcp;

int home_listener(const Network& n, std::uint16_t port) {
    const int fd = socket_in(n.home);
    const sockaddr_in at = address_of("10.202.0.2", port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    ::listen(fd, 128);
    return fd;
}

bool allowed() {
    return korvane::bench::gateway_network_allowed();
}

void BM_KernelTcpOverVeth(benchmark::State& state) {
    if (!allowed()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    for (auto _ : state) {
        auto n = korvane::bench::make_gateway_network();
        if (!n) {
            state.SkipWithError("namespace set-up failed");
            return;
        }
        const int listener = home_listener(*n, 5001);
        const int client = socket_in(n->gw);
        const sockaddr_in to = address_of("10.202.0.2", 5001);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            state.SkipWithError("connect over veth failed");
            return;
        }
        const int server = ::accept(listener, nullptr, nullptr);
        const Transfer t = bulk(server, client);
        for (const int fd : {client, server, listener, n->tun})
            ::close(fd);
        anchor_figure() = t;
        report(state, t, std::nullopt);
    }
}
BENCHMARK(BM_KernelTcpOverVeth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GatewayFlow(benchmark::State& state, bool download) {
    if (!allowed()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    for (auto _ : state) {
        auto n = korvane::bench::make_gateway_network();
        if (!n) {
            state.SkipWithError("namespace set-up failed");
            return;
        }
        const int listener = home_listener(*n, 5001);
        Transfer t;
        {
            Gateway gw(*n);
            const int client = socket_in(n->client);
            const sockaddr_in to = address_of("10.202.0.2", 5001);
            if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                state.SkipWithError("connect through the gateway failed");
                return;
            }
            const int server = ::accept(listener, nullptr, nullptr);
            t = download ? bulk(server, client) : bulk(client, server);
            ::close(client);
            ::close(server);
        }
        ::close(listener);
        report(state, t, anchor_figure());
    }
}
BENCHMARK_CAPTURE(BM_GatewayFlow, Download, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GatewayFlow, Upload, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One byte each way and back, so that both copy directions and both
// sockets' buffers have been used.
bool exchange_byte(int client, int server) {
    char byte = 'x';
    if (::send(client, &byte, 1, 0) != 1 || ::recv(server, &byte, 1, 0) != 1) return false;
    if (::send(server, &byte, 1, 0) != 1 || ::recv(client, &byte, 1, 0) != 1) return false;
    return true;
}

void BM_GatewayMemoryPerFlow(benchmark::State& state) {
    if (!allowed()) {
        state.SkipWithError("needs root, network namespaces and /dev/net/tun");
        return;
    }
    for (auto _ : state) {
        auto n = korvane::bench::make_gateway_network();
        if (!n) {
            state.SkipWithError("namespace set-up failed");
            return;
        }
        const int listener = home_listener(*n, 5001);
        double per_flow = 0;
        {
            Gateway gw(*n);
            std::vector<int> fds;
            // One flow first, so that what every gateway allocates once is
            // not counted.
            auto open_flow = [&] {
                const int client = socket_in(n->client);
                const sockaddr_in to = address_of("10.202.0.2", 5001);
                if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
                const int server = ::accept(listener, nullptr, nullptr);
                fds.push_back(client);
                fds.push_back(server);
                return exchange_byte(client, server);
            };
            if (!open_flow()) {
                state.SkipWithError("flow set-up failed");
                return;
            }
            const auto before = mallinfo2().uordblks;
            for (int i = 0; i < kIdleFlows; ++i) {
                if (!open_flow()) {
                    state.SkipWithError("flow set-up failed");
                    return;
                }
            }
            std::this_thread::sleep_for(200ms);
            const auto after = mallinfo2().uordblks;
            per_flow = (static_cast<double>(after) - static_cast<double>(before)) / kIdleFlows;
            for (const int fd : fds)
                ::close(fd);
        }
        ::close(listener);
        state.counters["heap_bytes/flow"] = per_flow;
        state.counters["of_reservation"] = per_flow / kReservationBytes;
    }
}
BENCHMARK(BM_GatewayMemoryPerFlow)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
