// Cost of the mesh engine's receive handler per message, side by side in one
// run: a data message routed into a free queue and taken out again by the
// reader (the steady state of a keeping-up service), the same for a control
// message, and a data message refused by a full queue (one dropped-packet
// count, the payload freed). Reports heap allocations per message (the
// target is none: the payload and sender are moved, and the queue's ring is
// allocated once) and payload copies per message (a payload whose bytes
// come out of the queue at another address was copied; the target is none).
// The full-queue case builds its messages outside the timed region, so its
// allocation figure counts the handler alone.
#include "counting_allocations.hpp"

#include "mesh_vpn/mesh/engine/engine_inbox.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace mesh = korvane::mesh_vpn::mesh;
namespace telemetry = korvane::mesh_vpn::telemetry;
using korvane::corvat::events::ReceivedMessage;

// A 43-character identity text, too long for the short-string buffer.
const std::string kSender(43, 'S');

std::vector<std::uint8_t> payload_of(std::string_view identifier) {
    std::vector<std::uint8_t> out(1200, 0x45);
    std::copy(identifier.begin(), identifier.end(), out.begin() + 4);
    return out;
}

ReceivedMessage message_with(std::string sender, std::vector<std::uint8_t> payload) {
    ReceivedMessage out{
        .sender = std::move(sender), .payload = std::move(payload), .deadline = std::nullopt, .session = {}};
    out.session.session_id.fill(3);
    return out;
}

void report(benchmark::State& state, std::uint64_t allocations, std::uint64_t copies) {
    state.counters["allocs_per_msg"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.counters["payload_copies_per_msg"] =
        benchmark::Counter(static_cast<double>(copies), benchmark::Counter::kAvgIterations);
    state.counters["msgs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Routes into a free queue and takes the message out again; the payload and
// sender go round between the two.
void RouteIntoFreeQueue(benchmark::State& state, std::string_view identifier, bool control) {
    auto hub = telemetry::new_status_hub();
    mesh::EngineInboxParts parts = mesh::make_engine_inbox(hub);
    auto& queue = control ? *parts.inbox.control : *parts.inbox.data;
    std::vector<std::uint8_t> payload = payload_of(identifier);
    std::string sender = kSender;
    std::uint64_t copies = 0;
    // Once round, so the queue's ring exists before counting starts.
    parts.handler->route_engine_message(message_with(sender, payload));
    (void)queue.try_receive();

    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const std::uint8_t* bytes = payload.data();
        parts.handler->route_engine_message(message_with(std::move(sender), std::move(payload)));
        auto taken = queue.try_receive();
        if (!taken) {
            state.SkipWithError("message not queued");
            break;
        }
        copies += taken->payload.data() != bytes;
        payload = std::move(taken->payload);
        sender = std::move(taken->sender);
        benchmark::DoNotOptimize(taken->sequence);
    }
    report(state, g_allocations.load(std::memory_order_relaxed) - before, copies);
}

void DataIntoFreeQueue(benchmark::State& state) {
    RouteIntoFreeQueue(state, "RLVP", false);
}

void ControlIntoFreeQueue(benchmark::State& state) {
    RouteIntoFreeQueue(state, "RLVC", true);
}

// Every message finds the data queue full and is counted as dropped.
void DataIntoFullQueue(benchmark::State& state) {
    auto hub = telemetry::new_status_hub();
    telemetry::set_status_observer(*hub, [] {});
    mesh::EngineInboxParts parts = mesh::make_engine_inbox(hub);
    for (std::size_t i = 0; i < mesh::kDataQueueCapacity; ++i)
        parts.handler->route_engine_message(message_with(kSender, payload_of("RLVP")));

    constexpr std::size_t kBatch = 1024;
    std::vector<ReceivedMessage> batch;
    std::size_t next = kBatch;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            batch.clear();
            for (std::size_t i = 0; i < kBatch; ++i)
                batch.push_back(message_with(kSender, payload_of("RLVP")));
            next = 0;
            state.ResumeTiming();
        }
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        parts.handler->route_engine_message(std::move(batch[next++]));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    report(state, allocations, 0);
    state.counters["dropped"] = static_cast<double>(telemetry::read_status_snapshot(*hub).packets_dropped);
}

BENCHMARK(DataIntoFreeQueue);
BENCHMARK(ControlIntoFreeQueue);
BENCHMARK(DataIntoFullQueue);

}  // namespace
