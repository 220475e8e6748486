// The mesh-only service for real: a Home client with no packet device in a
// process of its own (korvane_mesh_only_run) on a korvane-test-relay, its
// host a mesh engine of this test. The host's packet batches are counted
// as dropped; `kill -INT` and, in a second run, `kill -TERM` of the
// process end the service with success, every admission lane drained. A
// Home host, a client without its host's identity and host reporting
// without Home admission, started the same way, are refused with the relay
// network shut down and nothing of them left running.
// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mesh_vpn/service/mesh_only/mesh_only_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admission/home_admission/decision_fixture.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/service/run/shutdown_signal_watch.hpp"
#include "mesh_vpn/vpn_messages/vpn_batch.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/home_client_service.hpp"
#include "support/loopback_relay_process.hpp"
#include "support/relay_engine.hpp"
#include "support/temp_folder.hpp"
#include "testbed/rig/process.hpp"
#include "testbed/rig/standard_hosts.hpp"

namespace korvane::mesh_vpn::service::mesh_only {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kHostSeed = 0x62;
constexpr std::size_t kBatches = 3;
constexpr std::string_view kDropLine = "Home packets dropped while the service runs without a packet device";

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// The service process, its standard output in `log`.
struct ServiceProcess {
    ServiceProcess(const std::filesystem::path& folder, const std::string& relay, const std::string& host)
        : log(folder / "mesh-only.log") {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return;
        auto launched =
            testbed::rig::launch({}, testbed::rig::Launch{
                                         .path = testbed::rig::built_program("mesh-vpn/korvane_mesh_only_run"),
                                         .arguments = {relay, host},
                                         .environment = testbed::rig::base_environment(folder),
                                         .folder = folder,
                                         .input = -1,
                                         .output = out,
                                         .errors = -1,
                                     });
        ::close(out);
        if (launched)
            process = *launched;
        else
            failure = launched.error();
    }
    ~ServiceProcess() {
        if (process.pid <= 0) return;
        ::kill(process.pid, SIGKILL);
        testbed::rig::wait_for_end(process.pid, process.pidfd, 5s);
        ::close(process.pidfd);
    }

    // Waits up to `limit` until the log holds `part` at least `times` times.
    bool wait_for(std::string_view part, std::size_t times, rt::Duration limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (count_of(read_text(log), part) < times) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::optional<testbed::rig::ProcessEnd> stop_with(int signal_number) {
        ::kill(process.pid, signal_number);
        auto ended = testbed::rig::wait_for_end(process.pid, process.pidfd, 30s);
        if (ended) {
            ::close(process.pidfd);
            process = {};
        }
        return ended;
    }

    std::filesystem::path log;
    testbed::rig::Launched process{};
    std::string failure;
};

class MeshOnlyServiceStop : public ::testing::TestWithParam<int> {};

TEST_P(MeshOnlyServiceStop, EndsWithSuccessAndDrainedLanesWhileHomeBatchesAreDropped) {
    test_support::TempFolder folder;
    test_support::LoopbackRelayProcess relay(folder.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "mesh-only-host"));
    auto host = test_support::start_relay_engine(runtime, relay.address(), kHostSeed);
    ASSERT_TRUE(host) << errors::to_string(host.error());

    ServiceProcess service(folder.path(), relay.address(), host->engine->local_identity);
    ASSERT_TRUE(service.failure.empty()) << service.failure;
    ASSERT_TRUE(service.wait_for("ready ", 1, 60s)) << read_text(service.log);
    ASSERT_TRUE(service.wait_for(run::kSignalsWatchedText, 1, 20s)) << read_text(service.log);

    std::array<std::uint8_t, 32> seed{};
    seed.fill(test_support::kHomeClientSeed);
    const auto client = relay::crypto::IdentityKey::from_seed(seed).public_key().bytes();
    const std::vector<Bytes> packets{Bytes(40, 0x45), Bytes(60, 0x45)};
    for (std::size_t n = 0; n < kBatches; ++n) {
        auto sent = runtime.block_on(
            rt::timeout(*rt::system_clock(), 30s,
                        mesh::send_to_peer(host->engine, client, *vpn_messages::encode_vpn_batch(packets))));
        ASSERT_TRUE(sent && *sent && **sent) << "batch " << n;
    }
    ASSERT_TRUE(service.wait_for(kDropLine, kBatches, 20s)) << read_text(service.log);

    auto ended = service.stop_with(GetParam());
    ASSERT_TRUE(ended) << "the service did not end";
    const std::string log = read_text(service.log);
    EXPECT_TRUE(ended->clean()) << ended->text() << "\n" << log;
    EXPECT_EQ(count_of(log, "service ended: ok"), 1u) << log;
    EXPECT_EQ(count_of(log, std::string(run::kShutdownSignalText) +
                                " signal=" + std::string(run::shutdown_signal_name(GetParam()))),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "VPN admission lanes drained lane0=0 lane1=0 lane2=0 lane3=0"), 1u) << log;
    EXPECT_EQ(count_of(log, "packets=2"), kBatches) << "every packet of each batch counted as dropped";

    ASSERT_TRUE(runtime.block_on(mesh::shutdown_mesh_engine(host->engine)));
}

INSTANTIATE_TEST_SUITE_P(Signals, MeshOnlyServiceStop, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(run::shutdown_signal_name(info.param)).substr(3); });

struct StartRefusal {
    const char* name;
    // Turns the Home client's request into the refused one.
    std::function<void(attached::AttachedServiceRequest&, mesh_vpn::admission::home_admission::testing::DecisionHost&)>
        change;
    std::string error;
};

class MeshOnlyServiceStart : public ::testing::TestWithParam<StartRefusal> {};

TEST_P(MeshOnlyServiceStart, IsRefusedWithTheRelayNetworkDownAndNoTaskLeft) {
    test_support::TempFolder folder;
    test_support::LoopbackRelayProcess relay(folder.path());
    ASSERT_TRUE(relay.running()) << relay.failure();
    rt::Runtime runtime(rt::Runtime::multi_thread(2, "mesh-only-host"));
    auto running = test_support::start_relay_engine(runtime, relay.address(), 0x63);
    ASSERT_TRUE(running) << errors::to_string(running.error());
    std::shared_ptr<mesh::MeshEngine> engine = running->engine;
    ASSERT_EQ(corvat::network::connected_relay_count(*engine->network), 1u);

    mesh_vpn::admission::home_admission::testing::DecisionHost host;
    auto request = test_support::home_client_request(std::move(*running), "unused");
    GetParam().change(request, host);
    rt::TaskTracker tracker;
    request.context.tracker = tracker;
    const auto hub = request.hub;

    auto ended = runtime.block_on(run_mesh_only_service(std::move(request)));
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended);
    EXPECT_EQ(errors::to_string(ended->error()), GetParam().error);
    EXPECT_EQ(corvat::network::connected_relay_count(*engine->network), 0u) << "no relay connection is left";
    EXPECT_TRUE(engine->cancellation.is_cancelled());
    EXPECT_EQ(tracker.size(), 0u) << "no worker ever ran";
    EXPECT_EQ(telemetry::read_status_snapshot(*hub).status_text, "Ready") << "no status was published";
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, MeshOnlyServiceStart,
    ::testing::Values(StartRefusal{"home_host",
                                   [](auto& request, auto& host) {
                                       request.context.settings.gateway_role = true;
                                       request.context.home_runtime.client_authorization.reset();
                                       request.context.home_runtime.host_admission = host.host->context;
                                   },
                                   "service state error: Only Home clients can run without a packet device"},
                      StartRefusal{
                          "client_without_gateway_identity",
                          [](auto& request, auto&) { request.context.settings.client_gateway_identity.reset(); },
                          "configuration error: client gateway identity is missing"},
                      StartRefusal{"client_reporting_without_admission",
                                   [](auto& request, auto&) { request.context.host_reporting.emplace(); },
                                   "service state error: gateway admission is unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::mesh_vpn::service::mesh_only
