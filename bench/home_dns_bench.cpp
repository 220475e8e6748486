// Strict Home DNS over UDP against unbound, one query in flight: each query
// goes through `forward_home_dns_udp_query` (the strict checks, the
// payload size rewrite, the authorization check, a fresh socket connected to
// the resolver, the send and the matching receive under the authorization)
// from the gateway namespace of gateway_network.hpp to unbound in the home
// network, which answers nas.home.test from local data. In the same run, the
// anchor: the same queries as plain UDP round trips on one connected kernel
// socket to the same unbound. Reported: queries per second of each, the
// strict path as a fraction of the anchor (`of_plain`, target at least
// 0.5), CPU microseconds of this process per query and heap allocations per
// query of the strict path.
//
// The machine is shared with other builds: wall-time figures wobble, the
// CPU and allocation figures much less. Needs root and unbound; makes and
// removes its namespaces.
#include <benchmark/benchmark.h>

#include "gateway_network.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "counting_allocations.hpp"
#include "home_network_dns.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/udp/strict_dns_udp.hpp"
#include "platform/runtime/runtime.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace bench = korvane::bench;
namespace rt = korvane::platform::runtime;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
namespace home_dns = korvane::mesh_vpn::userspace_gateway::home_dns::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kRunTime = 2s;

struct Figures {
    std::uint64_t queries = 0;
    double seconds = 0;
    double cpu = 0;
    std::uint64_t allocations = 0;
    bool failed = false;
};

// The strict path, run from this thread (inside the gateway namespace).
Figures strict_queries(const korvane::tcpip::ip_wire::IpEndpoint& resolver) {
    rt::Runtime runtime(rt::Runtime::current_thread("home-dns-bench"));
    authz::PeerSessionBinding binding;
    binding.session_expiry = rt::system_clock()->now() + 1h;
    const auto authorization = authz::create_active_home_authorization(rt::system_clock(), {}, binding);
    const rt::CancellationToken cancel;
    std::vector<Bytes> queries;
    for (std::uint16_t i = 0; i < 256; ++i)
        queries.push_back(bench::nas_query(static_cast<std::uint16_t>(0x2000 + i)));
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    const double cpu = bench::process_cpu_seconds();
    const std::uint64_t allocations = g_allocations.load();
    while (std::chrono::steady_clock::now() - start < kRunTime) {
        const Bytes& query = queries[f.queries % queries.size()];
        auto answer = runtime.block_on(home_dns::forward_home_dns_udp_query(resolver, query, authorization, cancel));
        if (!answer || !*answer || !**answer) {
            f.failed = true;
            break;
        }
        ++f.queries;
    }
    f.allocations = g_allocations.load() - allocations;
    f.cpu = bench::process_cpu_seconds() - cpu;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

// The anchor: one connected kernel socket, send and blocking receive.
Figures plain_queries(const char* resolver) {
    Figures f;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = bench::address_of(resolver, 53);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        f.failed = true;
        return f;
    }
    std::vector<Bytes> queries;
    for (std::uint16_t i = 0; i < 256; ++i)
        queries.push_back(bench::nas_query(static_cast<std::uint16_t>(0x3000 + i)));
    std::uint8_t buffer[4097];
    const auto start = std::chrono::steady_clock::now();
    const double cpu = bench::process_cpu_seconds();
    while (std::chrono::steady_clock::now() - start < kRunTime) {
        const Bytes& query = queries[f.queries % queries.size()];
        if (::send(fd, query.data(), query.size(), 0) < 0 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
            f.failed = true;
            break;
        }
        ++f.queries;
    }
    f.cpu = bench::process_cpu_seconds() - cpu;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return f;
}

void BM_HomeDnsUdpAgainstUnbound(benchmark::State& state) {
    for (auto _ : state) {
        auto network = bench::gateway_network_or_skip(state);
        if (!network) return;
        std::string why;
        auto unbound = bench::home_unbound(network->home, why);
        if (!unbound) {
            state.SkipWithError(why.c_str());
            return;
        }
        const korvane::tcpip::ip_wire::IpEndpoint resolver{korvane::tcpip::ip_wire::Ipv4Address(10, 202, 0, 2), 53};
        const Figures plain = bench::inside(network->gw, [] { return plain_queries("10.202.0.2"); });
        const Figures strict = bench::inside(network->gw, [&] { return strict_queries(resolver); });
        if (plain.failed || strict.failed || strict.queries == 0 || plain.queries == 0) {
            state.SkipWithError("a query went unanswered");
            return;
        }
        state.SetIterationTime(strict.seconds);
        const double strict_rate = static_cast<double>(strict.queries) / strict.seconds;
        const double plain_rate = static_cast<double>(plain.queries) / plain.seconds;
        state.counters["queries/s"] = strict_rate;
        state.counters["plain_queries/s"] = plain_rate;
        state.counters["of_plain"] = strict_rate / plain_rate;
        state.counters["cpu_us/query"] = strict.cpu * 1e6 / static_cast<double>(strict.queries);
        state.counters["plain_cpu_us/query"] = plain.cpu * 1e6 / static_cast<double>(plain.queries);
        state.counters["allocs/query"] = static_cast<double>(strict.allocations) / static_cast<double>(strict.queries);
    }
}
BENCHMARK(BM_HomeDnsUdpAgainstUnbound)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
