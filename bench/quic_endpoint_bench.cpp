// The endpoint's routing of received 1-RTT datagrams: one hash lookup on
// the destination id among the local ids of many connections, with the
// heap allocations counted per datagram (the datagram's own buffer is the
// driver's and is not counted).
#include <benchmark/benchmark.h>

#include "counting_allocations.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/tls/gnutls_session.hpp"

namespace {

using namespace korvane::quic;

// Each connection is asked for 64 more ids, so if all requests are met in full the lookup runs
// over 64 * 64 = 4,096 ids, with one prepared datagram for each.
constexpr std::size_t kConnections = 64;
constexpr std::size_t kIdsPerConnection = 64;
constexpr std::size_t kDatagramSize = 1200;

const asio::ip::udp::endpoint kRemote(asio::ip::make_address("192.0.2.8"), 4433);
const Instant kNow = Instant::from_origin(Duration::from_secs(1000));

std::shared_ptr<const QuicClientCryptoConfig> client_crypto() {
    TlsSessionSettings settings;
    settings.alpn_protocols = {"pirvola-session-v2"};
    settings.credentials = std::make_shared<TlsCredentials>();
    settings.verifier = accept_any_certificate();
    return *new_quic_client_crypto_config(settings);
}

// Setup connects, collects the issued ids and builds one datagram per id; the timed loop then
// cycles through them, so successive lookups hit different ids and connections.
void BM_RouteOneRttDatagram(benchmark::State& state) {
    auto endpoint = new_endpoint(default_endpoint_config(), nullptr, true);
    const ClientSettings client(client_crypto());
    std::vector<PacketBytes> datagrams;
    for (std::size_t c = 0; c < kConnections; ++c) {
        auto started = endpoint->connect_endpoint(kNow, client, kRemote, "relay");
        if (!started) {
            state.SkipWithError("connect failed");
            return;
        }
        auto issued = endpoint->handle_endpoint_event(started->first, MoreLocalIdsNeeded{kNow, kIdsPerConnection});
        for (const auto& id : std::get<NewLocalIds>(*issued).ids) {
            std::vector<std::uint8_t> bytes(kDatagramSize, 0x5a);
            // 0x41 has the top bit clear (short header) and the fixed bit 0x40 set. In a short
            // header the destination id starts at byte 1 with no length before it, so the id is
            // copied there.
            bytes[0] = 0x41;
            std::copy(id.id.bytes().begin(), id.id.bytes().end(), bytes.begin() + 1);
            datagrams.emplace_back(std::move(bytes));
        }
    }
    OutputBuffer buf;
    std::size_t next = 0;
    std::uint64_t routed = 0;
    // Read after the setup, so that connecting and building the datagrams stay out of the count.
    const std::uint64_t allocations_before = g_allocations.load();
    for (auto _ : state) {
        // The datagram is passed without a move, because the same entry is used again on the next
        // trip round the vector.
        auto outcome =
            endpoint->handle_endpoint_datagram(kNow, kRemote, std::nullopt, std::nullopt, datagrams[next], buf);
        // Adds 1 only for a datagram that reached a connection; an empty or different outcome adds
        // 0, so a quick drop cannot pass for a quick lookup.
        routed += outcome && std::holds_alternative<ForConnection>(*outcome);
        benchmark::DoNotOptimize(outcome);
        // Wraps to 0 after the last entry without a division in the timed loop.
        next = next + 1 == datagrams.size() ? 0 : next + 1;
    }
    const std::uint64_t allocations = g_allocations.load() - allocations_before;
    if (routed != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("a datagram was not routed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_datagram"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RouteOneRttDatagram);

}  // namespace

BENCHMARK_MAIN();
