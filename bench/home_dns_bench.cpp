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
// Strict Home DNS over TCP against the same unbound: one client connection
// (a kernel loopback connection inside the gateway namespace, its service
// end served by `serve_home_dns_tcp_with` with the real resolver side)
// kept at 16 queries in flight, beside the anchor: the same pipelined
// queries over one kernel TCP connection straight to unbound. Reported:
// queries per second of each, the strict path as a fraction of the anchor
// (`of_pipelined`, target at least 0.2), CPU microseconds of the serving
// thread per query and heap allocations per query of the strict path.
//
// The machine is shared with other builds: wall-time figures wobble, the
// CPU and allocation figures much less. Needs root and unbound; makes and
// removes its namespaces.
#include <benchmark/benchmark.h>

#include <asio/this_coro.hpp>

#include "gateway_network.hpp"

#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocations.hpp"
#include "home_network_dns.hpp"
#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/connection/strict_dns_tcp.hpp"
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

// --- DNS over TCP, 16 in flight ------------------------------------------

constexpr std::size_t kInFlight = 16;

bool send_all(int fd, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_all(int fd, std::uint8_t* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, into + got, count - got, 0);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

Bytes framed_query(std::uint16_t id) {
    Bytes query = bench::nas_query(id);
    Bytes frame{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
    frame.insert(frame.end(), query.begin(), query.end());
    return frame;
}

// The client's side of one DNS-over-TCP connection: 16 queries in flight
// (IDs cycling over 256, so no two pending share a key), one more sent for
// each answer, for the run time.
Figures pipelined_client(int fd) {
    Figures f;
    timeval limit{6, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<Bytes> frames;
    for (std::uint16_t i = 0; i < 256; ++i)
        frames.push_back(framed_query(static_cast<std::uint16_t>(0x4000 + i)));
    std::uint64_t sent = 0;
    Bytes first;
    for (; sent < kInFlight; ++sent)
        first.insert(first.end(), frames[sent % frames.size()].begin(), frames[sent % frames.size()].end());
    const auto start = std::chrono::steady_clock::now();
    const double cpu = bench::process_cpu_seconds();
    if (!send_all(fd, first)) f.failed = true;
    std::uint8_t answer[65535];
    while (!f.failed && std::chrono::steady_clock::now() - start < kRunTime) {
        std::uint8_t prefix[2];
        if (!receive_all(fd, prefix, 2) || !receive_all(fd, answer, (std::size_t{prefix[0]} << 8) | prefix[1]) ||
            (answer[3] & 0x0F) != 0) {
            f.failed = true;
            break;
        }
        ++f.queries;
        if (!send_all(fd, frames[sent++ % frames.size()])) f.failed = true;
    }
    f.cpu = bench::process_cpu_seconds() - cpu;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::shutdown(fd, SHUT_WR);
    return f;
}

Figures pipelined_to_unbound(const char* resolver) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = bench::address_of(resolver, 53);
    Figures f;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        f.failed = true;
    else
        f = pipelined_client(fd);
    ::close(fd);
    return f;
}

// Run from this thread (inside the gateway namespace): the client on a
// thread of its own, the connection served on this one.
Figures strict_tcp_queries(const korvane::tcpip::ip_wire::IpEndpoint& resolver) {
    namespace tcp = korvane::mesh_vpn::userspace_gateway::home_dns::tcp;
    namespace budget_ns = korvane::mesh_vpn::home_budget;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = bench::address_of("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return Figures{.failed = true};
    }
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (!connected || served < 0) {
        ::close(client);
        if (served >= 0) ::close(served);
        return Figures{.failed = true};
    }
    // The service end stands in for a Home stack's stream, which sends at
    // once (no Nagle delay).
    const int on = 1;
    ::setsockopt(served, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Figures f;
    std::thread asking([&] { f = pipelined_client(client); });

    rt::Runtime runtime(rt::Runtime::current_thread("home-dns-tcp-bench"));
    authz::PeerSessionBinding binding;
    binding.session_expiry = rt::system_clock()->now() + 1h;
    const auto authorization = authz::create_active_home_authorization(rt::system_clock(), {}, binding);
    tcp::HomeDnsTcpContext context;
    auto resolvers = std::make_shared<tcp::HomeDnsResolverSet>();
    resolvers->addresses = {resolver};
    context.resolvers = resolvers;
    context.budget = *budget_ns::new_home_budget(budget_ns::kGatewayPacketBuffers, budget_ns::kGatewayFixedBytes,
                                                 std::uint64_t{64} << 30);
    context.device = budget_ns::new_home_device_share();
    auto serve = [&]() -> rt::Task<std::expected<void, korvane::mesh_vpn::errors::ServiceError>> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        socket.assign(asio::ip::tcp::v4(), served);
        tcp::HomeDnsReadBuffer stream(std::make_shared<tcp::AsioTcpDnsStream>(std::move(socket)));
        auto serving = tcp::serve_home_dns_tcp_with(std::move(stream), authorization, context, rt::CancellationToken(),
                                                    tcp::run_home_dns_tcp_upstream);
        co_return co_await std::move(serving);
    };
    timespec cpu_start{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    const std::uint64_t allocations = g_allocations.load();
    auto ended = runtime.block_on(serve());
    timespec cpu_end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    asking.join();
    // The serving thread's own CPU time, and every allocation of the run
    // (the client allocates nothing once it has started).
    f.cpu = static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) +
            static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e9;
    f.allocations = g_allocations.load() - allocations;
    ::close(client);
    if (!ended || !*ended) f.failed = true;
    return f;
}

void BM_HomeDnsTcpAgainstUnbound(benchmark::State& state) {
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
        const Figures plain = bench::inside(network->gw, [] { return pipelined_to_unbound("10.202.0.2"); });
        const Figures strict = bench::inside(network->gw, [&] { return strict_tcp_queries(resolver); });
        if (plain.failed || strict.failed || strict.queries == 0 || plain.queries == 0) {
            state.SkipWithError("a query went unanswered");
            return;
        }
        state.SetIterationTime(strict.seconds);
        const double strict_rate = static_cast<double>(strict.queries) / strict.seconds;
        const double plain_rate = static_cast<double>(plain.queries) / plain.seconds;
        state.counters["queries/s"] = strict_rate;
        state.counters["pipelined_queries/s"] = plain_rate;
        state.counters["of_pipelined"] = strict_rate / plain_rate;
        state.counters["serve_cpu_us/query"] = strict.cpu * 1e6 / static_cast<double>(strict.queries);
        state.counters["allocs/query"] = static_cast<double>(strict.allocations) / static_cast<double>(strict.queries);
    }
}
BENCHMARK(BM_HomeDnsTcpAgainstUnbound)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
