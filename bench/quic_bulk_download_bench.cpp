// Bulk download over UDP loopback: the test relay's libngtcp2 server, in a
// child process, sends 256 MiB of its source pattern on one stream, first
// to our client (endpoint driver, connection driver and a stream handle on
// a runtime of two workers) and then, in the same run, to the testbed's
// libngtcp2 client. Both sides send with segmentation offload; our socket
// receives with coalescing where the kernel offers it. Each reports Gbit/s,
// the CPU seconds this process spent per GiB and, apart, those the server's
// process spent per GiB (server_cpu_s/GiB near the seconds per GiB of the
// transfer means the server was the limit) and the context switches of this
// process's threads per MiB (a thread that sleeps and is woken again costs
// CPU the engine's instruction count does not show). Every received byte is
// checked against the pattern.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/runtime/runtime.hpp"
#include "quic/driver/stream_handles.hpp"
#include "quic/endpoint_driver/quic_endpoint.hpp"
#include "quic/tls/client_crypto_config.hpp"
#include "quic/tls/gnutls_session.hpp"
#include "testbed/client/ngtcp2_client.hpp"
#include "testbed/protocol/constants.hpp"
#include "testbed/protocol/pattern.hpp"
#include "testbed/relay/test_relay.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace quic = korvane::quic;
namespace testbed = korvane::testbed;
using namespace std::chrono_literals;

constexpr std::uint64_t kDownloadBytes = 256u << 20;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The relay in a child process, started before any thread of this one.
class ChildRelay {
public:
    static ChildRelay& instance() {
        static ChildRelay relay;
        return relay;
    }
    std::optional<std::uint16_t> port() const { return port_; }
    // CPU seconds the relay's process has used so far.
    double cpu_seconds() const {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid_));
        std::FILE* file = std::fopen(path, "r");
        if (file == nullptr) return 0;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        // utime and stime are the 14th and 15th fields, after the name's ')'.
        const char* rest = read ? std::strrchr(line, ')') : nullptr;
        unsigned long user = 0;
        unsigned long system = 0;
        if (rest == nullptr ||
            std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
            return 0;
        }
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    ~ChildRelay() {
        if (pid_ <= 0) return;
        ::close(stop_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    ChildRelay() {
        int ready[2];
        int stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            testbed::relay::RelayOptions options;
            options.scenario.bidi = testbed::server::BidiBehaviour::Source;
            options.scenario.keep_sink_bytes = false;
            auto relay = testbed::relay::TestRelay::start(std::move(options));
            std::uint16_t port = relay ? (*relay)->address().port() : 0;
            (void)::write(ready[1], &port, sizeof port);
            char byte = 0;
            (void)::read(stop[0], &byte, 1);  // until the parent goes
            if (relay) relay->reset();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_fd_ = stop[1];
        std::uint16_t port = 0;
        if (::read(ready[0], &port, sizeof port) == sizeof port && port != 0) port_ = port;
        ::close(ready[0]);
    }

    pid_t pid_ = -1;
    int stop_fd_ = -1;
    std::optional<std::uint16_t> port_;
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Context switches of this process's threads so far, voluntary (a thread
// went to sleep) and not.
double context_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw) + static_cast<double>(usage.ru_nivcsw);
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
    double server_cpu = 0;
    double switches = 0;
    std::uint64_t bytes = 0;
};

void report(benchmark::State& state, const Figures& total);

// Runs `download` (the bytes that arrived, or none) once per iteration
// and reports the figures.
template <class Download>
void measure(benchmark::State& state, Download&& download) {
    Figures total;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        const double server_cpu = ChildRelay::instance().cpu_seconds();
        const double switches = context_switches();
        const std::optional<std::uint64_t> received = download();
        total.cpu += cpu_seconds() - cpu;
        total.switches += context_switches() - switches;
        total.server_cpu += ChildRelay::instance().cpu_seconds() - server_cpu;
        total.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (received != kDownloadBytes) {
            state.SkipWithError("the download did not arrive whole");
            return;
        }
        total.bytes += *received;
    }
    report(state, total);
}

void report(benchmark::State& state, const Figures& total) {
    state.counters["Gbit/s"] = static_cast<double>(total.bytes) * 8 / total.seconds / 1e9;
    state.counters["cpu_s/GiB"] = total.cpu / (static_cast<double>(total.bytes) / kGiB);
    state.counters["server_cpu_s/GiB"] = total.server_cpu / (static_cast<double>(total.bytes) / kGiB);
    state.counters["s/GiB"] = total.seconds / (static_cast<double>(total.bytes) / kGiB);
    state.counters["switches/MiB"] = total.switches / (static_cast<double>(total.bytes) / (1024.0 * 1024.0));
    state.SetBytesProcessed(static_cast<std::int64_t>(total.bytes));
}

std::vector<std::uint8_t> source_request(std::uint64_t count) {
    std::vector<std::uint8_t> request(testbed::protocol::kSourceRequestBytes);
    for (std::size_t i = 0; i < request.size(); ++i)
        request[request.size() - 1 - i] = static_cast<std::uint8_t>(count >> (8 * i));
    return request;
}

// Asks for the download and reads it; the bytes that matched the pattern.
rt::Task<std::uint64_t> download(quic::driver::QuicConnectionHandle connection, std::uint64_t count) {
    auto stream = co_await connection.open_bi_stream();
    if (!stream) co_return 0;
    const auto request = source_request(count);
    auto written = co_await stream->first.write_all_stream(request);
    if (!written || !stream->first.finish_send_stream()) co_return 0;
    std::uint64_t received = 0;
    for (;;) {
        auto chunk = co_await stream->second.read_stream_chunk(1u << 20, true);
        if (!chunk) co_return 0;
        if (!*chunk) co_return received;
        const auto bytes = (*chunk)->bytes.span();
        if ((*chunk)->offset != received || !testbed::protocol::matches_pattern(received, bytes)) co_return 0;
        received += bytes.size();
    }
}

rt::Task<std::optional<quic::driver::QuicConnectionHandle>> connect(quic::driver::ConnectingFuture connecting) {
    auto handle = co_await std::move(connecting).connected();
    if (!handle) co_return std::nullopt;
    co_return std::move(*handle);
}

quic::ClientSettings client_settings() {
    quic::TlsSessionSettings tls;
    tls.alpn_protocols = testbed::client::session_alpn_list();
    tls.credentials = std::make_shared<quic::TlsCredentials>();
    tls.verifier = quic::accept_any_certificate();
    return quic::ClientSettings(*quic::new_quic_client_crypto_config(tls));
}

void BM_OurClientDownloadsFromNgtcp2Server(benchmark::State& state) {
    auto port = ChildRelay::instance().port();
    if (!port) {
        state.SkipWithError("the relay did not start");
        return;
    }
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "quic-bench"));
    auto binding = std::make_shared<quic::runtime::RuntimeBinding>(runtime.handle(), rt::system_clock());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto local = testbed::net::SocketAddress::loopback_v4();
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (fd < 0 || ::bind(fd, local.data(), local.size()) != 0) {
        state.SkipWithError("no socket");
        return;
    }
    auto endpoint = quic::endpoint_driver::QuicEndpoint::create_endpoint(quic::default_endpoint_config(), fd, binding);
    if (!endpoint) {
        state.SkipWithError("no endpoint");
        return;
    }
    endpoint->set_default_client_config(client_settings());
    const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), *port);
    auto connecting = endpoint->connect_with_config(relay, "relay");
    if (!connecting) {
        state.SkipWithError("connect refused");
        return;
    }
    auto connection = runtime.block_on(connect(std::move(*connecting)));
    if (!connection || !*connection) {
        state.SkipWithError("no connection");
        return;
    }
    const auto sent_before = (*connection)->connection_stats().udp_tx;
    measure(state, [&]() -> std::optional<std::uint64_t> {
        auto received = runtime.block_on(download(**connection, kDownloadBytes));
        if (!received) return std::nullopt;
        return *received;
    });
    const auto sent = (*connection)->connection_stats().udp_tx;
    // What our client sent per iteration: nearly all of it acknowledgements.
    state.counters["sent_datagrams"] =
        static_cast<double>(sent.datagrams - sent_before.datagrams) / static_cast<double>(state.iterations());
    state.counters["send_calls"] =
        static_cast<double>(sent.ios - sent_before.ios) / static_cast<double>(state.iterations());
    connection->reset();
    runtime.shutdown();
}
BENCHMARK(BM_OurClientDownloadsFromNgtcp2Server)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Ngtcp2ClientDownloadsFromNgtcp2Server(benchmark::State& state) {
    auto port = ChildRelay::instance().port();
    if (!port) {
        state.SkipWithError("the relay did not start");
        return;
    }
    testbed::client::ClientOptions options;
    options.server = testbed::net::SocketAddress::loopback_v4(*port);
    auto client = testbed::client::Ngtcp2Client::connect(options);
    if (!client) {
        state.SkipWithError("no connection");
        return;
    }
    measure(state, [&]() -> std::optional<std::uint64_t> {
        auto received = (*client)->request_source(kDownloadBytes, 120s);
        if (!received) return std::nullopt;
        return *received;
    });
}
BENCHMARK(BM_Ngtcp2ClientDownloadsFromNgtcp2Server)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The relay's process is forked before this one starts any thread.
    (void)ChildRelay::instance();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
