// What the mesh engine adds to a payload's trip: two engines, started by
// `run_mesh_engine` against one test relay on UDP loopback (1 GB/s granted
// each way), bounce 1,400-byte payloads. Each round trip is one payload
// from A to B and B's echo back, both sent either by `send_circuit_only`
// (the engine's race against its cancellation) or by the relay client's
// direct peer-session send (`send_session_packet_direct` through the
// network layer), or by the engine's owned send (`send_owned`: the paced
// send and the owned write over the live session), in the same run and
// over the same sessions. Reported:
// the round trip in microseconds and the messages per second (two per
// round trip). The machine is shared: wall times wobble between runs, so
// compare the lines of one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corvat/network/peer_sessions/session_send.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "rig_lifetime.hpp"
#include "testbed/relay_node/quic_relay.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace mesh = korvane::mesh_vpn::mesh;
namespace rt = korvane::platform::runtime;
namespace testbed = korvane::testbed;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayloadBytes = 1'400;
// The first byte of a payload: how the echo answers it.
constexpr std::uint8_t kByEngine = 0;
constexpr std::uint8_t kDirect = 1;
constexpr std::uint8_t kOwned = 2;

rt::Task<bool> send(std::shared_ptr<mesh::MeshEngine> from, mesh::PeerIdentity to, Bytes payload) {
    if (payload[0] == kByEngine) {
        rt::Task<std::expected<mesh::DeliveryReceipt, mesh::ServiceError>> sent =
            mesh::send_circuit_only(std::move(from), to, std::move(payload));
        co_return (co_await std::move(sent)).has_value();
    }
    if (payload[0] == kOwned) {
        rt::Task<std::expected<mesh::DeliveryReceipt, mesh::ServiceError>> sent =
            mesh::send_owned(std::move(from), to, std::move(payload));
        co_return (co_await std::move(sent)).has_value();
    }
    const std::string target = korvane::relay::crypto::identity_text(to);
    rt::Task<std::expected<void, korvane::relay::transport::SessionSendError>> sent =
        korvane::corvat::network::peer_sessions::send_session_payload(from->network, from->local_key, target, payload);
    co_return (co_await std::move(sent)).has_value();
}

// B's echo: every payload back to A, the way it came.
rt::Task<void> echo(std::shared_ptr<mesh::MeshEngine> b, mesh::EngineInbox* inbox, mesh::PeerIdentity a) {
    for (;;) {
        auto message = co_await mesh::recv_engine_message(*inbox, true);
        if (!message) co_return;
        rt::Task<bool> back = send(b, a, std::move(message->payload));
        co_await std::move(back);
    }
}

rt::Task<bool> round_trip(std::shared_ptr<mesh::MeshEngine> a, mesh::EngineInbox* inbox, mesh::PeerIdentity b,
                          Bytes payload) {
    rt::Task<bool> out = send(a, b, std::move(payload));
    if (!co_await std::move(out)) co_return false;
    auto answer = co_await mesh::recv_engine_message(*inbox, true);
    co_return answer.has_value();
}

struct Rig {
    Rig() {
        testbed::relay_node::QuicRelayOptions options;
        options.node.seed.fill(201);
        auto assignment = testbed::relay_node::test_bandwidth_assignment();
        assignment.upload_bytes_per_second = 1'000'000'000;
        assignment.download_bytes_per_second = 1'000'000'000;
        assignment.total_bytes_per_second = 2'000'000'000;
        options.node.assignment = assignment;
        auto started = testbed::relay_node::QuicRelay::start(std::move(options));
        if (!started) {
            failure = "the relay did not start";
            return;
        }
        relay = std::move(*started);
        auto a_started = runtime.block_on(mesh::run_mesh_engine(start(1))).value();
        auto b_started = runtime.block_on(mesh::run_mesh_engine(start(2))).value();
        if (!a_started || !b_started) {
            failure = "an engine found no relay";
            return;
        }
        a = std::move(*a_started);
        b = std::move(*b_started);
        echo_task.emplace(runtime.spawn(echo(b.engine, &b.inbox, a.engine->local_key)));
        // The sessions and circuits both ways, before anything is timed.
        for (std::uint8_t mode : {kByEngine, kDirect, kOwned})
            if (!trip(mode)) failure = "the first round trip failed";
    }
    ~Rig() {
        if (echo_task) echo_task->abort();
        if (a.engine) runtime.block_on(mesh::shutdown_mesh_engine(a.engine));
        if (b.engine) runtime.block_on(mesh::shutdown_mesh_engine(b.engine));
    }

    mesh::MeshEngineStart start(std::uint8_t identity) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(identity);
        return mesh::MeshEngineStart{
            .seed_relays = {relay->address().to_string()},
            .identity = std::make_shared<const korvane::relay::crypto::IdentityKey>(
                korvane::relay::crypto::IdentityKey::from_seed(seed)),
            .requested_routes = {},
            .underlay_hook = nullptr,
            .peer_access = nullptr,
            .status_hub = korvane::mesh_vpn::telemetry::new_status_hub(),
            .startup = {},
            .clock = nullptr,
        };
    }

    bool trip(std::uint8_t mode) {
        Bytes payload(kPayloadBytes, 0x5a);
        payload[0] = mode;
        auto done = runtime.block_on(round_trip(a.engine, &a.inbox, b.engine->local_key, std::move(payload)));
        return done && *done;
    }

    std::string failure;
    std::unique_ptr<testbed::relay_node::QuicRelay> relay;
    rt::Runtime runtime{rt::Runtime::multi_thread(2, "mesh-send-bench")};
    mesh::RunningMeshEngine a;
    mesh::RunningMeshEngine b;
    std::optional<rt::JoinHandle<void>> echo_task;
};

Rig& rig() {
    return korvane::bench::program_rig<Rig>();
}

void run(benchmark::State& state, std::uint8_t mode) {
    Rig& r = rig();
    if (!r.failure.empty()) {
        state.SkipWithError(r.failure.c_str());
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!r.trip(mode)) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    const double spent_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
    state.counters["round_trip_us"] = spent_us / static_cast<double>(state.iterations());
}

void BM_RoundTripCircuitOnly(benchmark::State& state) {
    run(state, kByEngine);
}
void BM_RoundTripDirect(benchmark::State& state) {
    run(state, kDirect);
}
void BM_RoundTripOwned(benchmark::State& state) {
    run(state, kOwned);
}

// Interleaved, so that both see the same machine.
BENCHMARK(BM_RoundTripDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripCircuitOnly)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripOwned)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripDirect)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripCircuitOnly)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RoundTripOwned)->UseRealTime()->MinTime(2.0);

}  // namespace

KORVANE_BENCHMARK_MAIN_ENDING_RIGS()
