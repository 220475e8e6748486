// The Home directory's full pass: 128 admitted Home clients, all paired
// registry members that read directories, so one pass from a fresh
// directory state builds the member snapshot and sends each of the 128
// recipients its own frame of 127 members (through a sender that takes the
// frame and returns). Beside it, in the same loop, the bare cost of the
// frames alone: 128 encodes of a 127-member directory. Target: the pass at
// most 1.5x the encodes (`pass_to_encodes`). The pass's peak heap bytes
// above what was live before it are printed (`pass_peak_bytes`), with its
// allocations (`pass_allocations`). Wall time on a shared machine: both
// sides alternate in one loop so they see the same load.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "counting_allocations.hpp"
#include "mesh_vpn/admission/home_admission/admission_record.hpp"
#include "mesh_vpn/home_runtime/directory/home_directory.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace admission = korvane::mesh_vpn::admission;
namespace authz = korvane::mesh_vpn::admission::home_authorization;
namespace directory = korvane::mesh_vpn::home_runtime::directory;
namespace home_runtime = korvane::mesh_vpn::home_runtime;
namespace vm = korvane::mesh_vpn::vpn_messages;
namespace rt = korvane::platform::runtime;
using namespace std::chrono_literals;

// Clients are numbered 1 to kClients and the number is narrowed to one byte in `add`, so it has to
// stay below 250, the number that seeds the Home's own key.
constexpr int kClients = 128;

// The seed is 32 copies of `n`, so the same number gives the same identity on each call. The
// benchmark relies on this to rebuild the clients' identity texts without asking `Home` for them.
korvane::relay::crypto::IdentityKey key_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return korvane::relay::crypto::IdentityKey::from_seed(seed);
}

// Completes without suspending, so a pass never waits on a transport. The frame is taken by value
// and its data pointer handed to DoNotOptimize, which keeps the building of the bytes from being
// optimized away.
class TakingSender final : public directory::DirectorySender {
public:
    rt::Task<std::expected<void, korvane::mesh_vpn::errors::ServiceError>> send(const directory::DirectoryClient&,
                                                                                vm::Bytes frame) override {
        benchmark::DoNotOptimize(frame.data());
        co_return std::expected<void, korvane::mesh_vpn::errors::ServiceError>{};
    }
};

struct Home {
    Home() {
        // The process ID keeps two runs at the same time out of each other's registry files.
        folder = std::filesystem::temp_directory_path() / ("home-directory-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        registry =
            *home_runtime::HomeDeviceRegistry::load(key_of(250).text(), {folder / "devices.fb", folder / "pending.fb"});
        korvane::mesh_vpn::config::AppConfig config;
        config.mode = korvane::mesh_vpn::config::VpnMode::gateway;
        admission_context = admission::new_admission_context(
            config, false, admission::password_access::new_password_protection(clock), clock);
        korvane::mesh_vpn::telemetry::set_status_hub_runtime_flag(*hub, true);
        // `add` uses both the registry and the admission context, so it can run only once both are
        // set.
        for (int n = 1; n <= kClients; ++n)
            add(static_cast<std::uint8_t>(n));
        // Filled last: `registry` and `admission_context` get their values in this constructor's
        // body, and an earlier copy would hold empty pointers.
        context = {hub, registry, admission_context, std::make_shared<TakingSender>()};
    }
    ~Home() { std::filesystem::remove_all(folder); }

    // Makes client `n` both a confirmed registry device and an admitted session. The two halves
    // are tied by the key from `key_of(n)`; the byte `n` also fills the pairing, confirmation,
    // attempt and session IDs, so no two clients share one.
    void add(std::uint8_t n) {
        const auto key = key_of(n);
        home_runtime::DeviceRecord record;
        record.client_identity = key.text();
        record.display_name = "Device " + std::to_string(n);
        record.pairing_id.fill(n);
        record.confirmation_request_id.fill(n);
        (void)registry->register_device(record);
        (void)registry->confirm_device(record.client_identity, record.pairing_id, record.confirmation_request_id);

        std::array<std::uint8_t, 16> attempt{};
        attempt.fill(n);
        vm::HomeAdmissionRequest request{.attempt_id =
                                             korvane::mesh_vpn::home::HomeAttemptId::require(attempt).value()};
        request.supported_capabilities = vm::kHomeCapabilities | home_runtime::kIntroductionCapability;
        authz::HomeLeaseRecord lease_record;
        lease_record.home_session_id.fill(n);
        // Takes its session ID from `lease_record`, so the admission record and the authorization
        // below name the same session.
        auto admitted =
            std::make_shared<admission::home_admission::HomeAdmissionRecord>(request, lease_record.home_session_id, 0);
        // The expiry is one hour past the manual clock, which nothing here advances, so the length
        // of the run does not use it up. Each client also takes an address of its own from the
        // context's pool.
        auto lease = std::make_shared<admission::HomeAdmissionLease>(admission::HomeAdmissionLease{
            authz::create_active_home_authorization(clock, lease_record, {clock->now() + 1h, {}}), false, std::nullopt,
            std::make_shared<admission::AddressLease>(
                std::move(*admission::allocate_vpn_host_address(admission_context->address_pool()))),
            admitted});
        auto entry =
            std::make_shared<admission::AdmissionEntry>(admission::AuthenticatedIdentity(key.public_key()), lease,
                                                        admission::admission_clock_millis(*admission_context));
        // Opened only after the entry is complete, so the write handle spans just the insert.
        admission::AdmissionTableWrite table(*admission_context);
        admission::insert_admission(*table, entry);
    }

    std::filesystem::path folder;
    // Has to stay declared before `hub`: members are initialized in declaration order, and the
    // hub's initializer reads `clock`.
    std::shared_ptr<rt::ManualClock> clock = rt::ManualClock::create();
    std::shared_ptr<korvane::mesh_vpn::telemetry::StatusHub> hub = korvane::mesh_vpn::telemetry::new_status_hub(clock);
    home_runtime::HomeDeviceRegistryPtr registry;
    admission::AdmissionContextPtr admission_context;
    directory::HomeDirectoryContext context;
};

void FullPassVersusEncodes(benchmark::State& state) {
    Home home;
    rt::Runtime runtime{rt::Runtime::current_thread("directory-bench")};
    // The directory as client 1 would receive it: numbers 2 to 128, which is 127 members. All the
    // bare encodes reuse this one list, built outside the timed part.
    std::vector<vm::HomeDirectoryMember> members;
    for (int n = 2; n <= kClients; ++n) {
        members.push_back({key_of(static_cast<std::uint8_t>(n)).text(), "Device " + std::to_string(n),
                           vm::HomeMemberRole::DirectoryCapable});
    }
    flatbuffers::FlatBufferBuilder builder(16 * 1024);
    std::chrono::nanoseconds pass_time{0};
    std::chrono::nanoseconds encode_time{0};
    std::int64_t peak = 0;
    std::uint64_t allocations = 0;
    std::uint64_t rounds = 0;
    for (auto _ : state) {
        // A new directory each round makes every pass a first one, which the revision check below
        // depends on. It is built before the baselines are read, so its construction counts in
        // neither the time nor the allocations.
        directory::HomeDirectory fresh(home.context);
        const std::int64_t live_before = g_live_bytes.load();
        // Lowers the high-water mark to the present level, so an earlier, higher peak cannot leak
        // into this round. With 10 MB live before and a peak of 12 MB during the pass, the round
        // yields 2 MB.
        g_peak_bytes.store(live_before);
        const std::uint64_t allocations_before = g_allocations.load();
        const auto pass_start = std::chrono::steady_clock::now();
        auto pass = runtime.block_on(fresh.rebuild_and_send());
        pass_time += std::chrono::steady_clock::now() - pass_start;
        allocations += g_allocations.load() - allocations_before;
        // Keeps the largest peak of any round, while times and allocations are summed and averaged
        // later.
        peak = std::max(peak, g_peak_bytes.load() - live_before);
        if (!pass || fresh.revision() != 1) state.SkipWithError("the pass failed");

        const auto encode_start = std::chrono::steady_clock::now();
        for (int n = 0; n < kClients; ++n) {
            // Uses revision 1, the same one the fresh directory must reach in its pass, and drops
            // each frame before the next is built.
            auto frame = vm::encode_home_directory(builder, 1, vm::HomeSharingState::Available, members);
            benchmark::DoNotOptimize(frame);
        }
        encode_time += std::chrono::steady_clock::now() - encode_start;
        ++rounds;
    }
    // Nanoseconds summed over the rounds become microseconds per round: 3,000,000 ns over 2 rounds
    // gives 1,500.
    state.counters["pass_us"] = static_cast<double>(pass_time.count()) / 1e3 / static_cast<double>(rounds);
    state.counters["encodes_us"] = static_cast<double>(encode_time.count()) / 1e3 / static_cast<double>(rounds);
    // Both totals cover the same number of rounds, so the ratio needs no division by `rounds`.
    state.counters["pass_to_encodes"] =
        static_cast<double>(pass_time.count()) / static_cast<double>(encode_time.count());
    state.counters["pass_peak_bytes"] = static_cast<double>(peak);
    state.counters["pass_allocations"] = static_cast<double>(allocations) / static_cast<double>(rounds);
}
// The library's own time column covers the whole loop body, pass and encodes together, so the
// separate figures are in the counters.
BENCHMARK(FullPassVersusEncodes)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
