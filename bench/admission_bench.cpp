// The admission context on the packet path, and the password gate's memory.
//
// Forwarding: `forwarding_admission_for_address` for an allowed classic
// admission among 200. Target: no allocation, at most 3x two lookups in
// `std::shared_mutex`-guarded hash maps with the same keys (a 17-byte
// address key, a 43-character identity text) under the standard hash. ForwardingVersusTwoLookups
// alternates the two in one loop and reports `forwarding_to_two_lookups`,
// so both see the same (shared) machine.
//
// Gate: eight wrong passwords from eight clients at once against a verifier
// of the product's parameters (Argon2id, 19,456 KiB). The gate lets two
// Argon2 checks run at a time. Target: peak resident memory at most
// 2 x 19,456 KiB above the baseline taken just before (`peak_kib_above_baseline`).
// The process is brought to where a running host is before the baseline:
// one whole round has run once, so the program's code for the path is
// resident and the blocking threads have their stacks and allocator
// arenas. A first round also faults in those code pages (file-backed, in
// 64 KiB fault-around steps) and the threads' first pages, which a
// baseline taken before any check counts against the gate although no
// check holds them; `first_round_kib_above_baseline` reports that round
// for comparison. The peak is the kernel's high-water mark, reset to the
// resident size at the baseline (/proc/self/clear_refs).
//
// Home client memory: the heap bytes the host holds per admitted Home
// client once its admission is committed (entry, authorization, admission
// record, lease with its address, table slots), by the allocation counter,
// at 1, 64 and 253 clients. The clients' peer sessions are made before the
// count starts: they are the relay client's, not the admission's. Target:
// `bytes_per_client` at most 4,096.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/admission/context/admission_context.hpp"
#include "mesh_vpn/admission/home_admission/lifecycle.hpp"
#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace admission = korvane::mesh_vpn::admission;
namespace rt = korvane::platform::runtime;
namespace config = korvane::mesh_vpn::config;

admission::AuthenticatedIdentity identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return admission::AuthenticatedIdentity(korvane::relay::crypto::IdentityKey::from_seed(seed).public_key());
}

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Lowers the high-water mark of the resident set to its current size.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// Eight wrong passwords at once through the gate, all awaited.
void wrong_password_round(rt::Runtime& runtime,
                          const std::shared_ptr<admission::password_access::PasswordProtection>& protection,
                          const std::vector<admission::AuthenticatedIdentity>& clients) {
    std::vector<rt::JoinHandle<
        std::expected<admission::password_access::PasswordCheck, korvane::mesh_vpn::errors::ServiceError>>>
        checks;
    for (const auto& client : clients)
        checks.push_back(runtime.spawn(
            admission::password_access::verify_access_password(protection, client, config::SecretText("wrong"), {})));
    for (auto& check : checks)
        benchmark::DoNotOptimize(runtime.block_on(check.join()));
}

// First, so that no earlier benchmark has raised the peak.
void GateFullPeakMemory(benchmark::State& state) {
    rt::Runtime runtime(rt::Runtime::multi_thread(1, "gate-bench"));
    // The clients' keys first: the crypto library's set-up is not the gate's.
    std::vector<admission::AuthenticatedIdentity> clients;
    for (std::uint8_t i = 0; i < 8; ++i)
        clients.push_back(identity(static_cast<std::uint8_t>(i + 1)));
    const long cold_baseline = peak_kib();
    // The verifier is made once, when the host starts.
    auto hash = admission::password_access::hash_access_password(config::SecretText("the right password"));
    if (!hash) {
        state.SkipWithError("cannot hash the password");
        return;
    }
    auto protection = admission::password_access::protect_home_access_password(rt::system_clock(), *hash);
    if (!protection) {
        state.SkipWithError("cannot install the verifier");
        return;
    }
    wrong_password_round(runtime, *protection, clients);
    state.counters["first_round_kib_above_baseline"] = static_cast<double>(peak_kib() - cold_baseline);
    if (!reset_peak()) {
        state.SkipWithError("cannot reset the resident high-water mark (/proc/self/clear_refs)");
        return;
    }
    const long baseline = status_kib("VmRSS");
    for (auto _ : state)
        wrong_password_round(runtime, *protection, clients);
    state.counters["peak_kib_above_baseline"] = static_cast<double>(status_kib("VmHWM") - baseline);
    state.counters["target_kib"] = 2.0 * admission::password_access::kAccessPasswordMemoryKib;
}
BENCHMARK(GateFullPeakMemory)->Iterations(2)->Unit(benchmark::kMillisecond);

void ForwardingVersusTwoLookups(benchmark::State& state) {
    auto clock = rt::system_clock();
    auto context = admission::new_admission_context(config::AppConfig{}, true,
                                                    admission::password_access::new_password_protection(clock), clock);
    admission::IpAddress target;
    for (std::uint8_t i = 0; i < 200; ++i) {
        auto lease = admission::allocate_vpn_host_address(context->address_pool());
        auto entry = std::make_shared<admission::AdmissionEntry>(
            identity(static_cast<std::uint8_t>(i + 1)), std::move(*lease), std::vector<admission::ClientRoute>{},
            std::nullopt, admission::admission_clock_millis(*context));
        if (i == 100) target = entry->tunnel_ipv4();
        admission::AdmissionTableWrite table(*context);
        admission::insert_admission(*table, entry);
    }
    std::shared_mutex first_mutex, second_mutex;
    std::unordered_map<std::string, int> first, second;
    std::vector<std::string> address_keys, identity_keys;
    for (std::uint32_t i = 0; i < 400; ++i) {
        address_keys.push_back(std::string(17, static_cast<char>(i)) + std::to_string(i));
        identity_keys.push_back(identity(static_cast<std::uint8_t>(i)).text() + std::to_string(i));
        first[address_keys.back()] = static_cast<int>(i);
        second[identity_keys.back()] = static_cast<int>(i);
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration forwarding_time{}, lookup_time{};
    std::uint64_t allocations = 0, rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::uint32_t i = 0; i < 256; ++i) {
            {
                std::shared_lock lock(first_mutex);
                benchmark::DoNotOptimize(first.find(address_keys[i % 400]));
            }
            std::shared_lock lock(second_mutex);
            benchmark::DoNotOptimize(second.find(identity_keys[i % 400]));
        }
        const auto t1 = Clock::now();
        const std::uint64_t before = g_allocations.load();
        for (int i = 0; i < 256; ++i) {
            benchmark::DoNotOptimize(admission::forwarding_admission_for_address(*context, target, true));
        }
        allocations += g_allocations.load() - before;
        const auto t2 = Clock::now();
        lookup_time += t1 - t0;
        forwarding_time += t2 - t1;
        rounds += 256;
    }
    state.counters["forwarding_to_two_lookups"] = static_cast<double>(forwarding_time.count()) /
                                                  static_cast<double>(std::max<Clock::rep>(lookup_time.count(), 1));
    state.counters["allocations_per_check"] = static_cast<double>(allocations) / static_cast<double>(rounds);
}
BENCHMARK(ForwardingVersusTwoLookups);

// The peer link of every client session: always live.
class LivePeerLink final : public admission::home_authorization::HomePeerLink {
public:
    const std::string& peer_identity() const override { return identity_; }
    std::expected<void, korvane::mesh_vpn::errors::ServiceError> check_live_endpoint(
        const admission::home_authorization::HomeEndpointBinding&) const override {
        return {};
    }

private:
    std::string identity_ = "home-peer";
};

void HomeClientHeldBytes(benchmark::State& state) {
    namespace home_admission = admission::home_admission;
    namespace home_authorization = admission::home_authorization;
    const auto clients = static_cast<std::size_t>(state.range(0));
    rt::Runtime runtime(rt::Runtime::current_thread("lease-bench"));
    auto link = std::make_shared<LivePeerLink>();
    double per_client = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto clock = rt::ManualClock::create();
        auto context = admission::new_admission_context(
            config::AppConfig{}, false, admission::password_access::new_password_protection(clock), clock);
        korvane::mesh_vpn::home::HostHomePolicy policy;
        policy.generation.value = 3;
        context->set_home_host_policy(policy);
        context->set_device_access_lists(std::make_shared<const admission::HomeDeviceAccessLists>());
        admission::HostApprovalRecord record;
        record.valid_until = clock->now() + std::chrono::hours(1);
        record.confirmed = true;
        std::vector<admission::AuthenticatedIdentity> devices;
        std::vector<std::shared_ptr<const home_authorization::HomeEndpointBinding>> endpoints;
        std::vector<std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>>> sessions;
        for (std::size_t i = 0; i < clients; ++i) {
            devices.push_back(identity(static_cast<std::uint8_t>(i + 1)));
            record.approved.insert(devices.back().key().bytes());
            sessions.push_back(rt::watch::channel(true));
            home_authorization::PeerSessionBinding binding;
            binding.session_expiry = clock->now() + std::chrono::hours(2);
            binding.session_key.fill(static_cast<std::uint8_t>(i));
            endpoints.push_back(
                std::make_shared<const home_authorization::HomeEndpointBinding>(home_authorization::HomeEndpointBinding{
                    binding,
                    korvane::corvat::network::peer_sessions::LivePeerSessionHandle{sessions.back().second, nullptr},
                    link}));
        }
        context->set_host_approval_record(record);
        std::vector<admission::AdmissionEntryPtr> admitted;
        admitted.reserve(clients);
        state.ResumeTiming();

        const std::int64_t before = g_live_bytes.load();
        for (std::size_t i = 0; i < clients; ++i) {
            std::array<std::uint8_t, 16> id{};
            id.fill(static_cast<std::uint8_t>(i + 1));
            auto address = admission::allocate_vpn_host_address(context->address_pool());
            home_authorization::HomeLeaseRecord lease{id, 3, 0};
            auto authorization = home_authorization::create_home_authorization(clock, lease, endpoints[i]->binding);
            const auto ipv6 = address->ipv6();
            home_admission::PreparedHomeAdmission prepared{
                .request =
                    korvane::mesh_vpn::vpn_messages::HomeAdmissionRequest{
                        .attempt_id = *korvane::mesh_vpn::home::require_home_attempt_id(id)},
                .device = devices[i],
                .session_id = id,
                .address = std::move(*address),
                .tunnel_ipv6 = ipv6,
                .policy = {},
                .authorization = std::move(authorization),
                .endpoint = endpoints[i],
                .proof = std::nullopt,
                .policy_generation = 3,
                .replaces = {}};
            auto committing = home_admission::commit_home_admission(context, std::move(prepared));
            auto committed = runtime.block_on(std::move(committing));
            if (!committed || !*committed) {
                const std::string why =
                    committed ? korvane::mesh_vpn::errors::to_string(committed->error()) : "commit task failed";
                state.SkipWithError(why.c_str());
                return;
            }
            admitted.push_back(**committed);
        }
        per_client = static_cast<double>(g_live_bytes.load() - before) / static_cast<double>(clients);

        state.PauseTiming();
        admitted.clear();
        context.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_client"] = per_client;
}
BENCHMARK(HomeClientHeldBytes)->Arg(1)->Arg(64)->Arg(253)->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
