// Acknowledged messages from A to B through the test relay on UDP loopback:
// two network managers, each connected by its relay pool, a verified
// circuit from each through the relay. Each iteration queues 128 messages
// of 256 bytes or 16 KiB with an acknowledgement asked for and runs one
// delivery pass on A (each message sealed for B, mined at the relay's
// one-bit price and sent over A's circuit, one after another); B's
// application takes each message, B acknowledges it, and the iteration
// ends once A's listener has heard "acknowledged" for every one. Beside it,
// in the same run and through the same relay, the plain QUIC anchor: the
// same bodies in signed envelopes the relay forwards to B by target, one
// stream each, waited for until B has acknowledged all of the relay's
// stream for each.
// Both report messages and bytes per second; the messages also `pass_ms`,
// the time of each iteration spent in A's delivery pass.
//
// B remembers each delivered message for five minutes and holds at most
// 3,840 from one sender, so the whole run stays below that: the iteration
// counts are fixed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>

#include "bench_files.hpp"
#include "corvat/delivery/retry/delivery_retry.hpp"
#include "corvat/network/pending_deliveries.hpp"
#include "relay/circuit/message_dedup_ledger.hpp"
#include "rig_lifetime.hpp"
#include "session_relay_rig.hpp"

namespace {

namespace corvat = korvane::corvat;
namespace network = korvane::corvat::network;
namespace relay = korvane::relay;
using korvane::bench::Bytes;
using korvane::bench::Rig;

constexpr std::size_t kMessagesPerIteration = 128;
constexpr std::int64_t kIterations = 10;

// Takes every message (the application stored it) and counts what it is
// told.
class MessageListener final : public corvat::events::NetworkEventListener {
public:
    bool on_message(corvat::events::InboundMessage) override {
        delivered.fetch_add(1);
        return true;
    }
    void on_data(corvat::events::ReceivedData) override {}
    void on_event(const corvat::events::NetworkEvent&) override {}
    void on_log(const std::string&) override {}
    void on_delivery_status(std::span<const std::uint8_t>, corvat::events::DeliveryStatus status) override {
        if (status == corvat::events::DeliveryStatus::Acknowledged)
            acknowledged.add();
        else
            other_endings.fetch_add(1);
    }
    void on_routes_ready() override {}

    std::atomic<std::size_t> delivered{0};
    korvane::bench::Tally acknowledged;
    std::atomic<std::size_t> other_endings{0};
};

struct MessageRig {
    std::shared_ptr<MessageListener> alice = std::make_shared<MessageListener>();
    std::shared_ptr<MessageListener> bob = std::make_shared<MessageListener>();
    Rig rig{alice, bob};
    // Messages queued so far: each has a key and a receipt token of its own.
    std::size_t queued = 0;

    bool queue(const Bytes& body) {
        const std::size_t n = queued++;
        relay::api::AckToken token{};
        token.fill(0xa5);
        for (std::size_t i = 0; i < 8; ++i)
            token[i] = static_cast<std::uint8_t>(n >> (8 * i));
        return network::queue_pending_delivery(
            *rig.a.manager,
            network::DeliveryRequest{rig.a.key, rig.b.key, "msg-" + std::to_string(n), body, true, token});
    }

    void pass() { rig.runtime.block_on(corvat::delivery::retry_pending_deliveries(rig.a.manager)); }
};

MessageRig& message_rig() {
    return korvane::bench::program_rig<MessageRig>();
}

void report(benchmark::State& state, std::size_t bytes) {
    const auto messages = static_cast<std::int64_t>(state.iterations() * kMessagesPerIteration);
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(messages * static_cast<std::int64_t>(bytes));
}

void AcknowledgedMessagesThroughRelay(benchmark::State& state) {
    MessageRig& r = message_rig();
    if (!r.rig.ready) {
        state.SkipWithError(r.rig.failure.c_str());
        return;
    }
    if (r.queued + static_cast<std::size_t>(kIterations) * kMessagesPerIteration >= relay::circuit::kDedupSenderCap) {
        state.SkipWithError("more messages than the receiver remembers from one sender");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes body(size, 0x5a);
    const std::size_t delivered_before = r.bob->delivered.load();
    // How long A's delivery passes took: the sending, up to the last
    // message's send on its stream.
    std::chrono::duration<double> in_pass{0};
    for (auto _ : state) {
        const std::size_t before = r.alice->acknowledged.load();
        for (std::size_t n = 0; n < kMessagesPerIteration; ++n)
            korvane::bench::must(r.queue(body));
        const auto started = std::chrono::steady_clock::now();
        r.pass();
        in_pass += std::chrono::steady_clock::now() - started;
        if (!r.alice->acknowledged.wait_at_least(before + kMessagesPerIteration)) {
            state.SkipWithError("A did not see every acknowledgement");
            return;
        }
    }
    if (r.bob->delivered.load() - delivered_before !=
            static_cast<std::size_t>(state.iterations()) * kMessagesPerIteration ||
        r.alice->other_endings.load() != 0) {
        state.SkipWithError("B's application did not get each message exactly once");
        return;
    }
    report(state, size);
    state.counters["pass_ms"] = 1000 * in_pass.count() / static_cast<double>(state.iterations());
}

void PlainQuicStreamsThroughRelay(benchmark::State& state) {
    MessageRig& r = message_rig();
    if (!r.rig.ready) {
        state.SkipWithError(r.rig.failure.c_str());
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto envelope = r.rig.envelope_to_b(Bytes(size, 0x5a));
    if (!envelope) {
        state.SkipWithError("no envelope");
        return;
    }
    const std::vector<Bytes> envelopes(kMessagesPerIteration, *envelope);
    for (auto _ : state) {
        if (const auto failed = r.rig.plain_streams(envelopes)) {
            state.SkipWithError(failed->c_str());
            return;
        }
    }
    report(state, size);
}

BENCHMARK(AcknowledgedMessagesThroughRelay)
    ->Arg(256)
    ->Arg(16 * 1024)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PlainQuicStreamsThroughRelay)
    ->Arg(256)
    ->Arg(16 * 1024)
    ->Iterations(kIterations)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

KORVANE_BENCHMARK_MAIN_ENDING_RIGS()
