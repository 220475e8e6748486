// The batched unidirectional sender under load: 64 tasks on a runtime of
// two workers each send 16 messages of 100 bytes, one after another, to the
// test relay's sink over IPv4 loopback, once through the connection's
// batched sender and once, in the same run, each message on a stream of
// its own (the one-message sender). Each reports messages per second and
// the streams opened per message (the send-phase cells of the stream
// opens count them).
#include <benchmark/benchmark.h>

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "relay/metrics/relay_metrics.hpp"
#include "relay/transport/batched_uni_sender/batched_uni_sender.hpp"
#include "relay/transport/quic_client/connect_race.hpp"
#include "relay/transport/quic_client/quic_config.hpp"
#include "relay/transport/quic_client/relay_quic_client.hpp"
#include "relay/transport/quic_client/request_senders.hpp"
#include "testbed/relay/test_relay.hpp"

namespace {

namespace rt = korvane::platform::runtime;
namespace relay = korvane::relay;
namespace testbed = korvane::testbed;
using relay::AnyError;
using relay::metrics::RelayMetrics;
using relay::metrics::SendPathKind;
using relay::metrics::SendPhase;
using relay::transport::RelayQuicClient;

// One iteration is 64 x 16 = 1,024 messages, or 102,400 bytes of payload. A task awaits each send
// before the next, so at most 64 messages are under way at once.
constexpr std::size_t kTasks = 64;
constexpr std::size_t kMessagesPerTask = 16;
constexpr std::size_t kMessageBytes = 100;

using SendResult = std::expected<void, AnyError>;

// Chooses the sender in send_all and, in run, the metrics row from which the timings are read; the
// two choices have to agree.
enum class Path { batched, stream_each };

// The relay's sink, one client connected to it and a batched sender on the
// connection recording into its own metrics.
struct Connected {
    // Declared first and so destroyed last: the relay, the client and the metrics go while the
    // runtime object still exists.
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "batch-bench")};
    std::unique_ptr<testbed::relay::TestRelay> relay;
    std::optional<RelayQuicClient> client;
    RelayMetrics metrics;

    // The client goes before the runtime is shut down, and both before the relay, which is
    // destroyed with the members after this body.
    ~Connected() {
        client.reset();
        runtime.shutdown();
    }
};

// Copies the raw socket address, family and port included, into the endpoint's own storage, so
// nothing is parsed or converted.
asio::ip::udp::endpoint udp_address(const testbed::net::SocketAddress& address) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), address.data(), address.size());
    endpoint.resize(address.size());
    return endpoint;
}

// Returns an empty string on success and the reason otherwise. The coroutine holds only a pointer,
// so the caller keeps the Connected in place until it ends; the overload below does so by blocking
// on it.
rt::Task<std::string> connect(Connected* connected) {
    auto client = relay::transport::create_relay_quic_client(relay::transport::builtin_default_quic_settings());
    if (!client) co_return client.error().message();
    connected->client.emplace(std::move(*client));
    std::vector<asio::ip::udp::endpoint> addresses(1, udp_address(connected->relay->address()));
    auto made = co_await relay::transport::connect_relay_addresses(*connected->client, std::move(addresses));
    if (!made) co_return made.error().message();
    // This has to be tested before the assignment below, which sets the sender whether or not the
    // relay speaks the protocol.
    if (!connected->client->batched_sender) co_return "the relay did not speak the batch protocol";
    // Replaces the sender made while connecting with one that records into this struct's metrics.
    // Without it the batched run's stream opens and timings would not show in the counters.
    connected->client->batched_sender = relay::transport::new_batched_uni_sender(
        *connected->client->connection, connected->client->completion_observer, rt::system_clock(), connected->metrics);
    co_return std::string();
}

std::unique_ptr<Connected> connect(benchmark::State& state) {
    auto connected = std::make_unique<Connected>();
    testbed::server::Scenario scenario;
    // The number of messages is open-ended, so the sink is told not to keep their bytes.
    scenario.keep_sink_bytes = false;
    auto relay = testbed::relay::TestRelay::start(
        {std::move(scenario), testbed::net::SocketAddress::loopback_v4(), std::nullopt});
    if (!relay) {
        state.SkipWithError("the test relay did not start");
        return nullptr;
    }
    connected->relay = std::move(*relay);
    auto made = connected->runtime.block_on(connect(connected.get()));
    // Two failures are told apart: no value means that the task gave no result, a non-empty string
    // is the reason connect returned.
    if (!made || !made->empty()) {
        state.SkipWithError(made ? made->c_str() : "the connection task did not return");
        return nullptr;
    }
    return connected;
}

rt::Task<SendResult> send_all(const RelayQuicClient* client, Path path, RelayMetrics* metrics) {
    const std::vector<std::uint8_t> message(kMessageBytes, 0x5a);
    // Strictly one after another: a task never has two sends open, so messages can share a stream
    // only with those of other tasks.
    for (std::size_t i = 0; i < kMessagesPerTask; ++i) {
        SendResult sent;
        if (path == Path::batched) {
            sent = co_await relay::transport::send_batched(client->batched_sender, message);
        } else {
            sent = co_await relay::transport::send_message_uni(*client, message, *metrics);
        }
        // The first failure ends the task with its remaining messages unsent; run then skips the
        // benchmark rather than report a rate over too few messages.
        if (!sent) co_return sent;
    }
    co_return SendResult{};
}

// The mean microseconds of a cell's successful steps.
double mean_micros(const RelayMetrics& metrics, SendPathKind row, SendPhase phase) {
    // The snapshot is a flat table, one row per path with send_phase_count cells each: row 1,
    // phase 2 is at send_phase_count + 2.
    const auto cell =
        metrics.snapshot_phase_histograms()[static_cast<std::size_t>(row) * relay::metrics::send_phase_count +
                                            static_cast<std::size_t>(phase)];
    // A cell without successes gives 0 instead of dividing by zero; 300 microseconds over 4
    // successes give 75.
    return cell.succeeded == 0 ? 0.0 : static_cast<double>(cell.total_micros) / static_cast<double>(cell.succeeded);
}

std::uint64_t streams_opened(const RelayMetrics& metrics) {
    const auto cells = metrics.snapshot_phase_histograms();
    std::uint64_t opened = 0;
    // The two senders record under different rows, so the sum serves either path without knowing
    // which one ran.
    for (const SendPathKind row : {SendPathKind::UnmanagedDirectTransport, SendPathKind::UnmanagedQueuedTransport}) {
        opened += cells[static_cast<std::size_t>(row) * relay::metrics::send_phase_count +
                        static_cast<std::size_t>(SendPhase::QuicOpen)]
                      .succeeded;
    }
    return opened;
}

void run(benchmark::State& state, Path path) {
    // Each call connects anew, also when the library repeats the function to settle the iteration
    // count, so the metrics start empty each time.
    auto connected = connect(state);
    if (!connected) return;
    const RelayQuicClient* client = &*connected->client;
    // Read after connecting, so that only streams opened from here on are counted.
    const std::uint64_t opened_before = streams_opened(connected->metrics);
    for (auto _ : state) {
        std::vector<rt::JoinHandle<SendResult>> tasks;
        tasks.reserve(kTasks);
        // All tasks are spawned before the first is joined; joining inside this loop would run
        // them one by one and leave nothing to batch.
        for (std::size_t t = 0; t < kTasks; ++t)
            tasks.push_back(connected->runtime.spawn(send_all(client, path, &connected->metrics)));
        for (auto& task : tasks) {
            auto joined = connected->runtime.block_on(task.join());
            // Three layers can fail: the wait, the task and the send itself. Only when the first
            // two hold is there a send error whose message can be read.
            if (!joined || !*joined || !**joined) {
                state.SkipWithError(joined && *joined ? (**joined).error().message().c_str() : "a task did not end");
                return;
            }
        }
    }
    const double messages = static_cast<double>(state.iterations() * kTasks * kMessagesPerTask);
    const double streams = static_cast<double>(streams_opened(connected->metrics) - opened_before);
    state.counters["messages_per_second"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    // A stream for each message gives 1.0; if 1,024 messages shared 128 streams, this would be
    // 0.125.
    state.counters["streams_per_message"] = streams / messages;
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    // Where a message's time goes: the stream open and the write of its
    // path, and for the batched path its wait in the buffer.
    const SendPathKind row =
        path == Path::batched ? SendPathKind::UnmanagedQueuedTransport : SendPathKind::UnmanagedDirectTransport;
    // Unlike the stream count, these means have no starting value subtracted: they cover all that
    // the row has recorded since the connection was made.
    state.counters["open_us"] = mean_micros(connected->metrics, row, SendPhase::QuicOpen);
    state.counters["write_us"] = mean_micros(connected->metrics, row, SendPhase::QuicWrite);
    if (path == Path::batched)
        state.counters["queued_us"] = mean_micros(connected->metrics, row, SendPhase::SenderResidence);
}

void BM_BatchedSender(benchmark::State& state) {
    run(state, Path::batched);
}
// Wall time, because the sending happens on the runtime's workers while this thread mostly waits;
// its own CPU time would inflate the message rate.
BENCHMARK(BM_BatchedSender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_OneStreamPerMessage(benchmark::State& state) {
    run(state, Path::stream_each);
}
BENCHMARK(BM_OneStreamPerMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
