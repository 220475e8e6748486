// The anchor figures for our QUIC driver: an independent client (libngtcp2)
// against the test relay over IPv4 loopback, each on its own thread, as the
// driver's own benchmarks will run. Sink: 1 MiB unidirectional streams, 16
// at a time; source: one 64 MiB download; echo: 16 MiB up and back. Bytes
// per second count the payload one way (both ways for the echo).
#include <benchmark/benchmark.h>

#include <memory>

#include "testbed/client/ngtcp2_client.hpp"
#include "testbed/relay/test_relay.hpp"

namespace {

using namespace korvane::testbed;
using namespace std::chrono_literals;

constexpr std::uint64_t kStreamBytes = 1u << 20;
constexpr int kStreamsAtOnce = 16;
constexpr std::uint64_t kSourceBytes = 64u << 20;
constexpr std::size_t kEchoBytes = 16u << 20;

// Members are destroyed in reverse order, so the client goes away before the relay it is connected
// to; keep the relay declared first.
struct Pair {
    std::unique_ptr<relay::TestRelay> relay;
    std::unique_ptr<client::Ngtcp2Client> client;
};

// On failure the benchmark is already marked as skipped with the error text, so a caller only has
// to return when it gets none.
std::optional<Pair> connect(server::Scenario scenario, benchmark::State& state) {
    scenario.keep_sink_bytes = false;
    // QUIC counts this limit over the whole connection: 16 covers the first iteration's streams,
    // and later iterations need the relay to grant more.
    scenario.transport.initial_max_streams_uni = kStreamsAtOnce;
    relay::RelayOptions relay_options;
    relay_options.scenario = std::move(scenario);
    auto relay = relay::TestRelay::start(std::move(relay_options));
    if (!relay) {
        state.SkipWithError(relay::message(relay.error()).c_str());
        return std::nullopt;
    }
    client::ClientOptions options;
    options.server = (*relay)->address();
    auto client = client::Ngtcp2Client::connect(options);
    if (!client) {
        state.SkipWithError(client::message(client.error()).c_str());
        return std::nullopt;
    }
    return Pair{std::move(*relay), std::move(*client)};
}

void BM_Ngtcp2ClientToRelaySink(benchmark::State& state) {
    auto pair = connect({}, state);
    if (!pair) {
        return;
    }
    // One connection serves all iterations, and its setup stays outside the timed loop.
    for (auto _ : state) {
        std::vector<std::uint64_t> tickets;
        // All 16 streams are started before the first wait, so that they overlap; waiting inside
        // this loop would measure them one after another.
        for (int i = 0; i < kStreamsAtOnce; ++i) {
            tickets.push_back(pair->client->start_uni_pattern(kStreamBytes));
        }
        for (const auto ticket : tickets) {
            // The limit applies to each wait, not to the batch.
            auto outcome = pair->client->finish(ticket, 60s);
            if (!outcome || !outcome->delivered) {
                state.SkipWithError("a stream was not delivered");
                return;
            }
        }
    }
    // One iteration counts 16 x 1 MiB = 16 MiB.
    state.SetBytesProcessed(state.iterations() * kStreamsAtOnce * static_cast<std::int64_t>(kStreamBytes));
}
// The relay works on another thread, so the rate is taken from wall-clock time rather than this
// thread's CPU time.
BENCHMARK(BM_Ngtcp2ClientToRelaySink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelaySourceToNgtcp2Client(benchmark::State& state) {
    server::Scenario scenario;
    scenario.bidi = server::BidiBehaviour::Source;
    auto pair = connect(scenario, state);
    if (!pair) {
        return;
    }
    for (auto _ : state) {
        auto received = pair->client->request_source(kSourceBytes, 60s);
        // A short download must fail here, because the total below assumes the full 64 MiB for
        // every iteration.
        if (!received || *received != kSourceBytes) {
            state.SkipWithError("the source did not arrive whole");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSourceBytes));
}
BENCHMARK(BM_RelaySourceToNgtcp2Client)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ngtcp2ClientEchoThroughRelay(benchmark::State& state) {
    auto pair = connect({}, state);
    if (!pair) {
        return;
    }
    const std::vector<std::uint8_t> bytes(kEchoBytes, 0x5a);
    for (auto _ : state) {
        auto echoed = pair->client->exchange(bytes, 60s);
        // Only the length is compared; the content is not checked.
        if (!echoed || echoed->size() != bytes.size()) {
            state.SkipWithError("the echo did not come back whole");
            return;
        }
    }
    // Each iteration counts 2 x 16 MiB = 32 MiB, up and back.
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kEchoBytes));
}
BENCHMARK(BM_Ngtcp2ClientEchoThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
