// Strict Home DNS over TCP on one kernel loopback connection: 10,000
// queries back to back (each sent once the previous answer is in) through
// the local side of a client's connection with an immediate resolver side
// (each query's bytes come back as its answer, moved, not copied), beside a
// plain prefix-framed echo over the same kind of stream in the same run.
// Reports heap allocations per query and queries per second; the target is
// at least half the echo's rate. Wall time: the machine is shared.
#include "counting_allocations.hpp"

#include "platform/runtime/clock.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/local_io.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace tcp = korvane::mesh_vpn::userspace_gateway::home_dns::tcp;
namespace home_budget = korvane::mesh_vpn::home_budget;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
using Bytes = std::vector<std::uint8_t>;

// Both benchmarks pin their iteration count to this, so set-up cost is spread over the same number
// of queries in each.
constexpr std::int64_t kQueries = 10'000;

// A connected pair on 127.0.0.1 with Nagle off on both ends.
std::array<int, 2> loopback_pair() {
    // The port is left at zero, so the kernel picks a free one and runs cannot collide on a fixed
    // number.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    // Reads back the port the kernel chose; the connect below needs it.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The connect can finish before the accept because the listener's backlog completes the
    // handshake, so one thread can do both ends in turn.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int service = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Client end first, service end second; round_trips unpacks them in this order.
    return {client, service};
}

// Hands the descriptor to an asio socket, which closes it when destroyed. That is why round_trips
// closes only the client end itself.
rt::Task<tcp::HomeDnsReadBuffer> adopt(int fd) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.assign(asio::ip::tcp::v4(), fd);
    co_return tcp::HomeDnsReadBuffer(std::make_shared<tcp::AsioTcpDnsStream>(std::move(socket)));
}

// Ends when the query queue closes or when an answer can no longer be delivered.
rt::Task<void> immediate_resolver(rt::mpsc::Receiver<tcp::HomeDnsTcpQuery> queries,
                                  rt::mpsc::Sender<tcp::HomeDnsTcpAnswer> answers) {
    for (;;) {
        std::optional<tcp::HomeDnsTcpQuery> query = co_await queries.receive();
        if (!query) co_return;
        // The reservation travels with the bytes, so it stays held until the answer's receiver
        // lets it go.
        auto send = answers.send(tcp::HomeDnsTcpAnswer{std::move(query->message), std::move(query->reservation)});
        auto sent = co_await std::move(send);
        if (!sent) co_return;
    }
}

rt::Task<void> serve_local_io(int fd) {
    tcp::HomeDnsReadBuffer client = co_await adopt(fd);
    authz::PeerSessionBinding binding;
    // The expiry is an hour ahead, far beyond the run, so the session does not lapse between
    // queries.
    binding.session_expiry = rt::system_clock()->now() + std::chrono::hours(1);
    auto authorization = authz::create_active_home_authorization(rt::system_clock(), authz::HomeLeaseRecord{}, binding);
    auto budget = home_budget::new_home_budget(home_budget::kGatewayPacketBuffers, home_budget::kGatewayFixedBytes,
                                               std::uint64_t{16} << 30)
                      .value();
    // The client has at most one query outstanding, so these queues never fill during the run.
    auto [query_tx, query_rx] = rt::mpsc::channel<tcp::HomeDnsTcpQuery>(tcp::kHomeDnsTcpQuerySlots);
    auto [answer_tx, answer_rx] = rt::mpsc::channel<tcp::HomeDnsTcpAnswer>(tcp::kHomeDnsTcpAnswerSlots);
    // The resolver is spawned before the local side is awaited; otherwise the first query would
    // wait for an answer nobody produces.
    auto resolver = rt::spawn(immediate_resolver(std::move(query_rx), std::move(answer_tx)));
    auto local = tcp::run_home_dns_tcp_local_io(authorization, budget, home_budget::new_home_device_share(),
                                                rt::CancellationToken(), std::move(client), std::move(query_tx),
                                                std::move(answer_rx), false);
    auto ended = co_await std::move(local);
    // A failed local side stops the whole process, so no figures are reported for a broken run.
    if (!ended) std::abort();
    co_await resolver.join();
}

// The floor: read a prefix, read the body into a buffer of its size, write
// both back.
rt::Task<void> serve_echo(int fd) {
    tcp::HomeDnsReadBuffer client = co_await adopt(fd);
    for (;;) {
        std::array<std::uint8_t, 2> prefix{};
        auto read_prefix = client.read_exact(prefix);
        const bool prefix_read = (co_await std::move(read_prefix)).has_value();
        // This is the normal way out: the client's half-close makes the next prefix read fail.
        if (!prefix_read) co_return;
        // The prefix is big-endian: bytes 0 and 31 give (0 << 8) | 31 = 31. The buffer is made
        // anew for each query, so the echo has a heap allocation per query of its own.
        Bytes body((std::size_t{prefix[0]} << 8) | prefix[1]);
        auto read_body = client.read_exact(body);
        const bool body_read = (co_await std::move(read_body)).has_value();
        if (!body_read) co_return;
        auto write_prefix = client.write_all(prefix);
        const bool prefix_written = (co_await std::move(write_prefix)).has_value();
        if (!prefix_written) co_return;
        auto write_body = client.write_all(body);
        const bool body_written = (co_await std::move(write_body)).has_value();
        if (!body_written) co_return;
    }
}

Bytes framed_query() {
    const Bytes query{0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 3, 'n', 'a', 's',
                      4,    'h',  'o',  'm',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
    Bytes frame(2 + query.size());
    // Only the low length byte is set and the high one stays 0, so the query must stay within 255
    // bytes. Here it is 31 bytes, making a 33-byte frame.
    frame[1] = static_cast<std::uint8_t>(query.size());
    std::copy(query.begin(), query.end(), frame.begin() + 2);
    return frame;
}

// Serve is a callable that takes the service descriptor and returns the task to run. The server
// has its own thread and runtime, so the blocking socket calls here cannot stall it.
template <class Serve>
void round_trips(benchmark::State& state, Serve serve) {
    const auto [client, service] = loopback_pair();
    std::thread server([service, serve] {
        rt::Runtime runtime{rt::Runtime::current_thread("dns-tcp-bench")};
        runtime.block_on(serve(service));
    });
    const Bytes frame = framed_query();
    Bytes reply(frame.size());
    // Taken after the frame and reply buffers exist, so their allocations stay out of the count.
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        if (::send(client, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            state.SkipWithError("send failed");
        std::size_t got = 0;
        // TCP keeps no message boundaries, so prefix and body may arrive in separate reads. Taking
        // the whole frame keeps the next query from starting early.
        while (got < reply.size()) {
            const ssize_t n = ::recv(client, reply.data() + got, reply.size() - got, 0);
            if (n <= 0) {
                state.SkipWithError("receive failed");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    // Read before the shutdown, so tearing down the server is not charged to the queries.
    const std::uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
    ::shutdown(client, SHUT_WR);
    // The half-close above has to come first: the server returns only once it sees the end of its
    // input, and this join waits for that.
    server.join();
    ::close(client);
    // Both servers return the query's bytes unchanged, so the reply must equal the frame, prefix
    // included. Only the last reply is compared.
    if (reply != frame) state.SkipWithError("the answer differs from the query");
    state.counters["allocs_per_query"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void LocalSideWithImmediateResolver(benchmark::State& state) {
    round_trips(state, [](int fd) { return serve_local_io(fd); });
}
// Real time is used because the serving work runs on another thread, which the benchmark thread's
// CPU time would miss.
BENCHMARK(LocalSideWithImmediateResolver)->Iterations(kQueries)->UseRealTime();

void PlainFramedEcho(benchmark::State& state) {
    round_trips(state, [](int fd) { return serve_echo(fd); });
}
BENCHMARK(PlainFramedEcho)->Iterations(kQueries)->UseRealTime();

}  // namespace
