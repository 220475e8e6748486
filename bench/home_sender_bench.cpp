// The Home sender step per packet, beside what it is held to: one lookup in
// an address map guarded by a std::shared_mutex (a shared lock, a hash
// lookup, a shared pointer copied out), measured in the same run. The host
// case sends a lease's packet to the client holding the lease's address;
// the classic case finds the classic client by the packet's destination and
// checks its forwarding. Both tables hold the whole address pool (253
// clients) and read the system clock, as the service does. Target: no
// allocation, and at most twice the lookup's time. Wall time wobbles on a
// shared machine: each case also runs alternating blocks of steps and
// lookups in one loop (`alternating:1`, counter `step_to_lookup`), so
// that both see the same load. For instruction counts run it under
// `valgrind --tool=callgrind --toggle-collect='*home_sender_admission_step*'
// --toggle-collect='*shared_mutex_map_lookup*'` and divide by the calls.
#include "platform/runtime/clock.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/admission/password_access/password_protection.hpp"
#include "mesh_vpn/service/home/home_sender_step.hpp"
#include "platform/hashing/siphash.hpp"
#include "support/ip_values.hpp"
#include "support/tunnel_packets.hpp"

namespace {

namespace ma = korvane::mesh_vpn::admission;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
namespace home = korvane::mesh_vpn::service::home;
namespace hs = korvane::mesh_vpn::home_service;
namespace rt = korvane::platform::runtime;
namespace ts = korvane::test_support;

ma::AuthenticatedIdentity identity_of(std::size_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = static_cast<std::uint8_t>(n);
    seed[1] = 2;
    return ma::AuthenticatedIdentity(korvane::relay::crypto::IdentityKey::from_seed(seed).public_key());
}

ma::AdmissionContextPtr host_context(const std::shared_ptr<rt::Clock>& clock, bool classic) {
    korvane::mesh_vpn::config::AppConfig config;
    config.host_access = korvane::mesh_vpn::config::HostAccessMode::lan_only;
    return ma::new_admission_context(config, classic, ma::password_access::new_password_protection(clock), clock);
}

void insert(ma::AdmissionContext& context, const ma::AdmissionEntryPtr& entry) {
    ma::AdmissionTableWrite table(context);
    ma::insert_admission(*table, entry);
}

using AddressMap =
    std::unordered_map<ma::TunnelAddressKey, std::shared_ptr<int>, korvane::platform::hashing::KeyedHash>;

// The yardstick: one lookup under a shared lock in a map of the same size
// and key, its value copied out. A function of its own, so that an
// instruction count (callgrind's --toggle-collect) can single it out.
[[gnu::noinline]] std::shared_ptr<int> shared_mutex_map_lookup(std::shared_mutex& mutex, const AddressMap& map,
                                                               const ma::TunnelAddressKey& key) {
    std::shared_lock lock(mutex);
    if (const auto it = map.find(key); it != map.end()) return it->second;
    return nullptr;
}

// The yardstick's map: the whole pool's addresses, looked up at the last.
struct LookupYardstick {
    std::shared_mutex mutex;
    AddressMap map;
    ma::TunnelAddressKey key{};

    LookupYardstick() {
        for (std::size_t n = 0; n < ma::kLeasedAddressCount; ++n) {
            key = ma::tunnel_address_key(
                korvane::tcpip::ip_wire::Ipv4Address(10, 77, 0, static_cast<std::uint8_t>(n + 2)));
            map.emplace(key, std::make_shared<int>(static_cast<int>(n)));
        }
    }
};

// Blocks of 256 steps and 256 lookups in turn in one loop, so that both
// see the same (shared) machine: `step_to_lookup` is their time ratio.
template <class Step>
void alternate_with_lookup(benchmark::State& state, Step step) {
    LookupYardstick yardstick;
    using Clock = std::chrono::steady_clock;
    Clock::duration step_time{}, lookup_time{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < 256; ++i) {
            auto destination = step();
            benchmark::DoNotOptimize(destination);
        }
        const auto t1 = Clock::now();
        for (int i = 0; i < 256; ++i) {
            auto found = shared_mutex_map_lookup(yardstick.mutex, yardstick.map, yardstick.key);
            benchmark::DoNotOptimize(found);
        }
        const auto t2 = Clock::now();
        step_time += t1 - t0;
        lookup_time += t2 - t1;
    }
    state.counters["step_to_lookup"] =
        static_cast<double>(step_time.count()) / static_cast<double>(std::max<Clock::rep>(lookup_time.count(), 1));
}

void report(benchmark::State& state, std::uint64_t allocations_before) {
    state.SetItemsProcessed(state.iterations());
    state.counters["allocations_per_packet"] =
        static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations());
}

void HomeSenderStepHost(benchmark::State& state) {
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
    auto context = host_context(clock, false);
    ma::AdmissionEntryPtr last;
    for (std::size_t n = 0; n < ma::kLeasedAddressCount; ++n) {
        authz::HomeLeaseRecord record;
        record.home_session_id.fill(static_cast<std::uint8_t>(n + 1));
        auto lease = std::make_shared<ma::HomeAdmissionLease>(ma::HomeAdmissionLease{
            authz::create_active_home_authorization(clock, record, {clock->now() + std::chrono::hours(1), {}}), false,
            std::nullopt,
            std::make_shared<ma::AddressLease>(std::move(*ma::allocate_vpn_host_address(context->address_pool()))),
            nullptr});
        last = std::make_shared<ma::AdmissionEntry>(identity_of(n), lease, 0);
        insert(*context, last);
    }
    const std::string leased = korvane::tcpip::ip_wire::to_string(last->tunnel_ipv4());
    const std::vector<korvane::platform::records::IpNetwork> routes = ts::nets({"192.168.50.0/24", "10.77.0.1/32"});
    auto packet_context = std::make_shared<const hs::HomePacketContext>(hs::HomePacketContext{
        .tunnel_ipv4 = ts::ip(leased).to_v4(),
        .tunnel_ipv6 = ts::ip("fd77:a4c1:5e29::5").to_v6(),
        .virtual_endpoints = ts::ips({"10.77.0.1"}),
        .admitted_routes = korvane::mesh_vpn::home_helper::protocol::range_set_from_prefixes(routes),
        .other_resolvers_permitted = false,
    });
    const home::FlowHomeAuthorization flow{last->home()->authorization.view_handle(), packet_context};
    const home::SenderHomeContext sender{nullptr, context, nullptr, true};
    const auto bytes = ts::ipv4_packet("192.168.50.10", leased, 17, ts::udp_datagram(40000, 9000));
    const hs::HomePacket packet{ts::ip("192.168.50.10"), ts::ip(leased), bytes};
    if (!home::home_sender_admission_step(sender, packet, &flow)) {
        state.SkipWithError("the host packet does not pass");
        return;
    }
    if (state.range(0) == 1) {
        alternate_with_lookup(state, [&] { return home::home_sender_admission_step(sender, packet, &flow); });
        return;
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto destination = home::home_sender_admission_step(sender, packet, &flow);
        benchmark::DoNotOptimize(destination);
    }
    report(state, before);
}
BENCHMARK(HomeSenderStepHost)->ArgName("alternating")->Arg(0)->Arg(1);

void HomeSenderStepClassic(benchmark::State& state) {
    std::shared_ptr<rt::Clock> clock = rt::system_clock();
    auto context = host_context(clock, true);
    ma::AdmissionEntryPtr last;
    for (std::size_t n = 0; n < ma::kLeasedAddressCount; ++n) {
        last = std::make_shared<ma::AdmissionEntry>(identity_of(n),
                                                    std::move(*ma::allocate_vpn_host_address(context->address_pool())),
                                                    std::vector<ma::ClientRoute>{}, std::nullopt, 0);
        insert(*context, last);
    }
    const std::string leased = korvane::tcpip::ip_wire::to_string(last->tunnel_ipv4());
    const home::SenderHomeContext sender{nullptr, context, nullptr, true};
    const hs::HomePacket packet{ts::ip("192.168.1.10"), ts::ip(leased), {}};
    if (!home::home_sender_admission_step(sender, packet, nullptr)) {
        state.SkipWithError("the classic packet does not pass");
        return;
    }
    if (state.range(0) == 1) {
        alternate_with_lookup(state, [&] { return home::home_sender_admission_step(sender, packet, nullptr); });
        return;
    }
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto destination = home::home_sender_admission_step(sender, packet, nullptr);
        benchmark::DoNotOptimize(destination);
    }
    report(state, before);
}
BENCHMARK(HomeSenderStepClassic)->ArgName("alternating")->Arg(0)->Arg(1);

void SharedMutexMapLookup(benchmark::State& state) {
    LookupYardstick yardstick;
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto found = shared_mutex_map_lookup(yardstick.mutex, yardstick.map, yardstick.key);
        benchmark::DoNotOptimize(found);
    }
    report(state, before);
}
BENCHMARK(SharedMutexMapLookup);

}  // namespace
