// The classic gateway's packet check with 253 leases in the table (the
// whole address pool): a packet from the last admitted client to a private
// address. Target: nanoseconds per packet and no allocation. One batch of
// 32 packets per iteration, so the once-per-batch lease refresh is part of
// the figure; the packet check alone is measured beside it with the batch
// flag already set.
#include "platform/runtime/clock.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/service/classic/classic_packet_check.hpp"

namespace {

namespace ma = korvane::mesh_vpn::admission;
namespace rt = korvane::platform::runtime;
using korvane::mesh_vpn::service::classic::check_classic_packet;
using korvane::mesh_vpn::service::packets::ParsedTunnelPacket;

constexpr int kBatch = 32;

struct Host {
    // Nothing here advances this clock, so the leases do not age however long a run takes.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    ma::AdmissionContextPtr context;
    ma::AdmissionEntryPtr last;

    Host() {
        korvane::mesh_vpn::config::AppConfig config;
        // The mode under which the private destination built in packet() is expected to pass;
        // ClassicCheckBatch confirms that before it measures.
        config.host_access = korvane::mesh_vpn::config::HostAccessMode::lan_only;
        context = ma::new_admission_context(config, true, ma::password_access::new_password_protection(clock), clock);
        for (std::size_t n = 0; n < ma::kLeasedAddressCount; ++n) {
            std::array<std::uint8_t, 32> seed{};
            // The loop index makes each identity distinct; one byte is enough for 253 leases, but
            // would repeat from the 257th.
            seed[0] = static_cast<std::uint8_t>(n);
            seed[1] = 1;
            ma::AuthenticatedIdentity identity(korvane::relay::crypto::IdentityKey::from_seed(seed).public_key());
            auto address = ma::allocate_vpn_host_address(context->address_pool());
            // Overwritten on each pass, so it ends as the entry admitted last, shared with the
            // table.
            last = std::make_shared<ma::AdmissionEntry>(std::move(identity), std::move(*address),
                                                        std::vector<ma::ClientRoute>{}, std::nullopt, 0);
            // Write access lasts for one pass only, so none is held once the constructor is done
            // and the checks begin.
            ma::AdmissionTableWrite table(*context);
            ma::insert_admission(*table, last);
        }
    }

    ParsedTunnelPacket packet() const {
        // The source has to be the tunnel address of the same entry that the benchmarks hand to
        // the check.
        return ParsedTunnelPacket{last->tunnel_ipv4(), korvane::tcpip::ip_wire::Ipv4Address(192, 168, 1, 10), {}};
    }
};

void ClassicCheckBatch(benchmark::State& state) {
    Host host;
    const auto packet = host.packet();
    // A flag of its own, so this trial takes the refresh path once before the allocation count
    // starts.
    bool probe = false;
    // A refused packet could leave the check early, and the figures would then describe the
    // refusal.
    if (!check_classic_packet(*host.context, *host.last, packet, probe)) {
        state.SkipWithError("the packet does not pass");
        return;
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        // Reset for every batch: the first of the 32 packets does the lease refresh, the other 31
        // find the flag set.
        bool refreshed = false;
        for (int i = 0; i < kBatch; ++i) {
            auto result = check_classic_packet(*host.context, *host.last, packet, refreshed);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // Rate and invert together give elapsed seconds per packet: 32,000 packets in 1.6 ms are
    // 0.00000005, which the library prints as 50n.
    state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(ClassicCheckBatch);

void ClassicCheckWithinBatch(benchmark::State& state) {
    Host host;
    const auto packet = host.packet();
    // Set from the start and never cleared, so no iteration pays for the refresh. An iteration is
    // one packet here, hence the division below without kBatch.
    bool refreshed = true;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto result = check_classic_packet(*host.context, *host.last, packet, refreshed);
        benchmark::DoNotOptimize(result);
    }
    state.counters["allocations_per_packet"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(ClassicCheckWithinBatch);

}  // namespace
