// The user-space gateway's UDP side end to end, in namespaces of its own
// (see gateway_network.hpp): the client namespace's kernel → TUN → gateway
// stack → `run_gateway_udp` → one egress session socket → veth → home
// network, and the answers back through `inject_udp_response`.
//
// Datagrams: one session carries 1,200-byte datagrams to an echo socket in
// the home network with 32 outstanding at a time (every answer sends the
// next; a window quiet for 100 ms counts its datagrams as lost and starts
// again). In the same run kernel UDP over the same veth, from the gateway
// namespace to the same echo socket, is the anchor. Reported: answers per
// second, as a fraction of the anchor (`of_veth`), CPU nanoseconds of this
// process per byte carried (both directions; the kernels' work for the
// sockets of both ends is counted too, as both run here) and heap
// allocations per datagram.
//
// DNS: queries for one name unbound answers from local data, 32 outstanding
// (the gateway's query cap), to the virtual endpoint 10.77.0.1, which asks
// unbound in the home network; beside the same queries sent straight to
// unbound from the gateway namespace. Reported: queries per second, as a
// fraction of the direct figure (`of_direct`), CPU microseconds of this
// process per query and allocations per query.
//
// The machine is shared with other builds: wall-time figures wobble, the
// CPU and allocation figures much less. Needs root and unbound; makes and
// removes its namespaces.
#include <benchmark/benchmark.h>

#include "gateway_network.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocations.hpp"
#include "home_network_dns.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/gateway/udp/gateway_udp.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace bench = korvane::bench;
namespace net = korvane::testbed::net;
namespace gateway = korvane::mesh_vpn::gateway;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kRunTime = 2s;
constexpr std::size_t kWindow = 32;
constexpr std::size_t kDatagramBytes = 1200;
constexpr std::uint16_t kEchoPort = 7000;
constexpr auto kQuiet = 100ms;

class AdmitAll final : public gateway::tcp::GatewayAdmission {
public:
    std::shared_ptr<const void> admit_flow(const asio::ip::address&, bool) override { return handle_; }

private:
    std::shared_ptr<const void> handle_ = std::make_shared<int>(0);
};

// What one exchange moved.
struct Exchange {
    std::uint64_t answers = 0;
    std::uint64_t lost = 0;
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 0;
    double seconds = 0;
    double cpu = 0;
};

// Keeps `kWindow` requests outstanding on the connected socket `fd` for
// kRunTime; `request` makes the n-th.
Exchange keep_window(int fd, const std::function<const Bytes&(std::uint64_t)>& request) {
    Exchange e;
    Bytes buffer(65536);
    std::uint64_t sent = 0;
    std::size_t outstanding = 0;
    const std::uint64_t allocations = g_allocations.load();
    const double cpu = bench::process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kRunTime) {
        while (outstanding < kWindow) {
            const Bytes& next = request(sent++);
            if (::send(fd, next.data(), next.size(), 0) < 0) break;
            e.bytes += next.size();
            ++outstanding;
        }
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(kQuiet.count())) <= 0) {
            e.lost += outstanding;
            outstanding = 0;
            continue;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            e.bytes += static_cast<std::uint64_t>(n);
            ++e.answers;
            if (outstanding > 0) --outstanding;
        }
    }
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    e.cpu = bench::process_cpu_seconds() - cpu;
    e.allocations = g_allocations.load() - allocations;
    return e;
}

// A UDP socket in `ns` connected to `ip`:`port`.
int connected_udp(const net::NetworkNamespace& ns, const char* ip, std::uint16_t port) {
    const int fd = bench::socket_in(ns, SOCK_DGRAM);
    const sockaddr_in to = bench::address_of(ip, port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns every datagram to its sender, at 10.202.0.2:kEchoPort.
class HomeEcho {
public:
    explicit HomeEcho(const net::NetworkNamespace& home) : fd_(bench::socket_in(home, SOCK_DGRAM)) {
        const sockaddr_in at = bench::address_of("10.202.0.2", kEchoPort);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        thread_ = std::thread([this] {
            std::vector<char> buffer(65536);
            while (!stop_) {
                pollfd wait{fd_, POLLIN, 0};
                if (::poll(&wait, 1, 20) <= 0) continue;
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0)
                    ::sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                             length);
            }
        });
    }
    ~HomeEcho() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    HomeEcho(const HomeEcho&) = delete;
    HomeEcho& operator=(const HomeEcho&) = delete;

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// kWindow queries with distinct identifiers, used in turn.
const Bytes& query_for(std::uint64_t n) {
    static const std::vector<Bytes> queries = [] {
        std::vector<Bytes> made;
        for (std::size_t i = 0; i < kWindow * 4; ++i)
            made.push_back(bench::nas_query(static_cast<std::uint16_t>(0x1000 + i)));
        return made;
    }();
    return queries[n % queries.size()];
}

const Bytes& datagram(std::uint64_t) {
    static const Bytes payload(kDatagramBytes, 0x5a);
    return payload;
}

std::optional<Exchange>& anchor(bool dns) {
    static std::optional<Exchange> figures[2];
    return figures[dns ? 1 : 0];
}

// `anchor_figure`, when given, is the same exchange without the gateway.
void report(benchmark::State& state, const Exchange& e, bool dns, const std::optional<Exchange>& anchor_figure) {
    const double rate = static_cast<double>(e.answers) / e.seconds;
    state.SetIterationTime(e.seconds);
    state.counters[dns ? "queries/s" : "datagrams/s"] = rate;
    state.counters["lost"] = static_cast<double>(e.lost);
    const double answers = static_cast<double>(e.answers ? e.answers : 1);
    if (dns) {
        state.counters["cpu_us/query"] = e.cpu * 1e6 / answers;
        state.counters["allocs/query"] = static_cast<double>(e.allocations) / answers;
    } else {
        state.counters["cpu_ns/byte"] = e.cpu * 1e9 / static_cast<double>(e.bytes ? e.bytes : 1);
        state.counters["allocs/datagram"] = static_cast<double>(e.allocations) / answers;
    }
    if (anchor_figure && anchor_figure->seconds > 0 && anchor_figure->answers > 0) {
        state.counters[dns ? "of_direct" : "of_veth"] =
            rate / (static_cast<double>(anchor_figure->answers) / anchor_figure->seconds);
    }
}

// Runs `body` on a fresh network, with or without the gateway; `body`
// answers the exchange or nothing (with `why` set).
void run(benchmark::State& state, bool dns, bool through_gateway,
         const std::function<std::optional<Exchange>(const bench::GatewayNetwork&, std::string&)>& body) {
    for (auto _ : state) {
        auto network = bench::gateway_network_or_skip(state);
        if (!network) return;
        std::string why;
        std::optional<Exchange> e;
        if (through_gateway) {
            bench::GatewayStack stack(*network, 64);
            gateway::udp::GatewayUdpSettings settings;
            settings.dns_servers = {asio::ip::make_address("10.202.0.2")};
            settings.mtu = static_cast<std::uint16_t>(bench::kGatewayMtu);
            stack.spawn(gateway::udp::run_gateway_udp(std::move(*stack.udp_socket), std::move(settings),
                                                      std::make_shared<AdmitAll>(), stack.cancel));
            e = body(*network, why);
        } else {
            ::close(network->tun);
            e = body(*network, why);
        }
        if (!e) {
            state.SkipWithError(why.c_str());
            return;
        }
        if (through_gateway) {
            report(state, *e, dns, anchor(dns));
        } else {
            anchor(dns) = *e;
            report(state, *e, dns, std::nullopt);
        }
    }
}

std::optional<Exchange> echo_exchange(const net::NetworkNamespace& home, const net::NetworkNamespace& from,
                                      std::string& why) {
    HomeEcho echo(home);
    const int fd = connected_udp(from, "10.202.0.2", kEchoPort);
    if (fd < 0) {
        why = "no UDP socket";
        return std::nullopt;
    }
    Exchange e = keep_window(fd, datagram);
    ::close(fd);
    return e;
}

std::optional<Exchange> dns_exchange(const net::NetworkNamespace& home, const net::NetworkNamespace& from,
                                     const char* server, std::string& why) {
    auto unbound = bench::home_unbound(home, why);
    if (!unbound) return std::nullopt;
    const int fd = connected_udp(from, server, 53);
    if (fd < 0) {
        why = "no UDP socket";
        return std::nullopt;
    }
    Exchange e = keep_window(fd, query_for);
    ::close(fd);
    return e;
}

void BM_KernelUdpOverVeth(benchmark::State& state) {
    run(state, false, false,
        [](const bench::GatewayNetwork& n, std::string& why) { return echo_exchange(n.home, n.gw, why); });
}
BENCHMARK(BM_KernelUdpOverVeth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GatewayUdpSession(benchmark::State& state) {
    run(state, false, true,
        [](const bench::GatewayNetwork& n, std::string& why) { return echo_exchange(n.home, n.client, why); });
}
BENCHMARK(BM_GatewayUdpSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnboundDirect(benchmark::State& state) {
    run(state, true, false,
        [](const bench::GatewayNetwork& n, std::string& why) { return dns_exchange(n.home, n.gw, "10.202.0.2", why); });
}
BENCHMARK(BM_UnboundDirect)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GatewayDnsAtQueryCap(benchmark::State& state) {
    run(state, true, true, [](const bench::GatewayNetwork& n, std::string& why) {
        return dns_exchange(n.home, n.client, "10.77.0.1", why);
    });
}
BENCHMARK(BM_GatewayDnsAtQueryCap)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
