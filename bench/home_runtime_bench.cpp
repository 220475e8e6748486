// The Home runtime's per-client records.
//
// Activity: `record_admission_activity` (the admission entry's activity
// update: one atomic word, compare-and-swap, no lock) beside one bare
// compare-and-swap on an atomic word, alternated in one loop so both see
// the same (shared) machine. Target: at most 2x (`activity_to_bare_cas`)
// and no allocation (`allocations_per_update`).
//
// Bytes per admitted client: the heap bytes the records of one Home client
// hold on the host: its authorization (with the DNS observation state),
// its endpoint record with the handle's endpoint, and a full DNS query
// table (16 open queries with 64-byte records, the order queue at its
// compaction size). The peer session itself is the relay client's and not
// counted. Target: at most 8 KiB (`bytes_per_client`).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/admission/context/admission_table.hpp"
#include "mesh_vpn/home_runtime/dns_observation_state.hpp"
#include "mesh_vpn/home_runtime/dns_query_table.hpp"
#include "mesh_vpn/home_runtime/home_endpoint.hpp"
#include "platform/runtime/watch.hpp"

namespace {

namespace admission = korvane::mesh_vpn::admission;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
namespace home_runtime = korvane::mesh_vpn::home_runtime;
namespace rt = korvane::platform::runtime;

admission::AuthenticatedIdentity identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return admission::AuthenticatedIdentity(korvane::relay::crypto::IdentityKey::from_seed(seed).public_key());
}

void ActivityVersusBareCas(benchmark::State& state) {
    const auto pool = admission::new_vpn_host_address_pool();
    auto lease = admission::allocate_vpn_host_address(pool);
    admission::AdmissionEntry entry(identity(1), std::move(*lease), {}, std::nullopt, 0);
    std::atomic<std::uint64_t> word{0};
    using Clock = std::chrono::steady_clock;
    Clock::duration activity_time{}, cas_time{};
    std::uint64_t allocations = 0, rounds = 0, now = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < 256; ++i) {
            std::uint64_t seen = word.load(std::memory_order_acquire);
            benchmark::DoNotOptimize(word.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel));
        }
        const auto t1 = Clock::now();
        const std::uint64_t before = g_allocations.load();
        for (int i = 0; i < 256; ++i)
            benchmark::DoNotOptimize(admission::record_admission_activity(entry, ++now));
        allocations += g_allocations.load() - before;
        const auto t2 = Clock::now();
        cas_time += t1 - t0;
        activity_time += t2 - t1;
        rounds += 256;
    }
    state.counters["activity_to_bare_cas"] =
        static_cast<double>(activity_time.count()) / static_cast<double>(std::max<Clock::rep>(cas_time.count(), 1));
    state.counters["allocations_per_update"] = static_cast<double>(allocations) / static_cast<double>(rounds);
}
BENCHMARK(ActivityVersusBareCas);

struct QueryRecord {
    std::array<std::uint8_t, 64> bytes{};
};

// One client's records, built from nothing.
struct ClientRecords {
    home_runtime::HomeEndpointHandles handles;
    home_runtime::DnsQueryTable<QueryRecord> queries;
};

ClientRecords build_client(const std::shared_ptr<const home_runtime::HomeSecureSessionContext>& context,
                           const std::shared_ptr<rt::Clock>& clock, const rt::watch::Receiver<bool>& active,
                           std::uint8_t n) {
    authz::PeerSessionBinding binding{clock->now() + std::chrono::hours(1), {}};
    binding.session_key.fill(n);
    auto authorization = authz::create_active_home_authorization(clock, authz::HomeLeaseRecord{}, binding);
    korvane::corvat::network::ResolvedPeerSession resolved{{}, nullptr, nullptr, active};
    auto record =
        std::make_shared<home_runtime::HomeEndpointRecord>(context, identity(n).text(), std::move(resolved), binding);
    auto endpoint = std::make_shared<const authz::HomeEndpointBinding>(
        authz::HomeEndpointBinding{binding, {active, nullptr}, std::weak_ptr<const authz::HomePeerLink>(record)});
    ClientRecords client{{authorization.with_endpoint(endpoint), std::move(record)}, {}};
    // Observation state in use.
    client.handles.authorization.shared()->dns_observations().write()->latest.emplace();
    for (std::uint16_t q = 0; q < home_runtime::kDnsQueryKeys; ++q) {
        home_runtime::DnsQueryKey key;
        key.first_address[15] = n;
        key.first_value = q;
        key.second_value = 53;
        home_runtime::register_dns_query(client.queries, key, QueryRecord{}, q, q);
    }
    // Keep the order queue at its most: dead entries up to the compaction.
    for (std::uint16_t q = 0; client.queries.order().size() < home_runtime::kDnsQueryOrderCapacity; ++q) {
        home_runtime::DnsQueryKey key;
        key.first_address[15] = n;
        key.first_value = static_cast<std::uint16_t>(q % home_runtime::kDnsQueryKeys);
        key.second_value = 53;
        home_runtime::take_dns_query(client.queries, key);
        home_runtime::register_dns_query(client.queries, key, QueryRecord{}, q, q);
    }
    return client;
}

void BytesPerAdmittedClient(benchmark::State& state) {
    const auto clock = rt::system_clock();
    auto context = std::make_shared<const home_runtime::HomeSecureSessionContext>();
    auto [sender, active] = rt::watch::channel(true);
    constexpr std::uint8_t kClients = 64;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::vector<ClientRecords> clients;
        clients.reserve(kClients);
        const std::int64_t before = g_live_bytes.load();
        for (std::uint8_t n = 0; n < kClients; ++n)
            clients.push_back(build_client(context, clock, active, n));
        bytes = g_live_bytes.load() - before;
        benchmark::DoNotOptimize(clients.data());
    }
    state.counters["bytes_per_client"] =
        static_cast<double>(bytes) / kClients + static_cast<double>(sizeof(ClientRecords));
}
BENCHMARK(BytesPerAdmittedClient)->Iterations(3);

}  // namespace
